#include "config/yaml_fields.h"

#include <fmt/format.h>

#include "logging/quote.h"

namespace halvern::config::yaml {
namespace {

std::string position(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return {};
  return fmt::format("line {}, column {}: ", mark.line + 1, mark.column + 1);
}

const char* kindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "a scalar";
  }
}

util::Error wrongType(const YAML::Node& node, const std::string& where, const char* wanted) {
  std::string found = node.IsScalar() ? logging::Quoted(node.Scalar()) : kindName(node);
  return util::Error(fmt::format("{}cannot read {} as {} for {}", position(node), found, wanted, where));
}

std::string join(const std::string& where, const char* key) {
  return where.empty() ? key : where + "." + key;
}

// A value written as a string ("5", !!str 5) is not a number or a boolean.
bool taggedAsString(const YAML::Node& node) {
  return node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str";
}

// The value under key, or an undefined node when the key is absent or null.
YAML::Node lookup(const YAML::Node& map, const char* key) {
  YAML::Node value = map[key];
  if (!value.IsDefined() || value.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
  return value;
}

}  // namespace

util::Result<std::optional<YAML::Node>> Section(const YAML::Node& map, const char* key,
                                                const std::string& where) {
  YAML::Node value = lookup(map, key);
  if (!value.IsDefined()) return std::nullopt;
  if (!value.IsMap()) return util::Fail(wrongType(value, join(where, key), "a mapping"));
  return value;
}

util::Status ReadString(const YAML::Node& map, const char* key, const std::string& where,
                        std::string& field) {
  YAML::Node value = lookup(map, key);
  if (!value.IsDefined()) return {};
  if (!value.IsScalar()) return util::Fail(wrongType(value, join(where, key), "a string"));
  field = value.Scalar();
  return {};
}

util::Status ReadInt(const YAML::Node& map, const char* key, const std::string& where, std::int64_t& field) {
  YAML::Node value = lookup(map, key);
  if (!value.IsDefined()) return {};
  std::int64_t parsed = 0;
  if (!value.IsScalar() || taggedAsString(value) || !YAML::convert<std::int64_t>::decode(value, parsed)) {
    return util::Fail(wrongType(value, join(where, key), "an integer"));
  }
  field = parsed;
  return {};
}

util::Status ReadBool(const YAML::Node& map, const char* key, const std::string& where, bool& field) {
  YAML::Node value = lookup(map, key);
  if (!value.IsDefined()) return {};
  bool parsed = false;
  if (!value.IsScalar() || taggedAsString(value) || !YAML::convert<bool>::decode(value, parsed)) {
    return util::Fail(wrongType(value, join(where, key), "a boolean"));
  }
  field = parsed;
  return {};
}

util::Result<std::optional<YAML::Node>> Document(const std::string& content) {
  YAML::Node root;
  try {
    root = YAML::Load(content);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return util::Fail(e.msg);
    return util::Fail(fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
  if (!root.IsDefined() || root.IsNull()) return std::nullopt;
  if (!root.IsMap()) return util::Fail(wrongType(root, "the document", "a mapping"));
  return root;
}

}  // namespace halvern::config::yaml
