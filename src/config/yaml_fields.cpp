#include "config/yaml_fields.h"

#include <fmt/format.h>

#include <algorithm>

namespace halvern::config::yaml {
namespace {

std::string position(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  return fmt::format("line {}, column {}: ", mark.line + 1, mark.column + 1);
}

// Names the kind of value found, never the value: a value in the wrong place may be a password or
// a proxy address with credentials.
util::Error wrongType(const YAML::Node& node, const std::string& where, const char* wanted) {
  const char* found = node.IsScalar() ? "a scalar" : node.IsSequence() ? "a sequence" : "a mapping";
  return util::Error(
      fmt::format("{}cannot read {} as {} for {}", position(node.Mark()), found, wanted, where));
}

// A few of the parser's messages end in ": " and a piece of the input (an escape, a code point);
// only the kind before it is kept.
std::string parseErrorText(const YAML::Exception& e) {
  return position(e.mark) + e.msg.substr(0, e.msg.find(": "));
}

std::string join(const std::string& where, const char* key) {
  return where.empty() ? key : where + "." + key;
}

// A value written as a string ("5", !!str 5) is not a number or a boolean.
bool taggedAsString(const YAML::Node& node) {
  return node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str";
}

// The value under key, or an undefined node when the key is absent or null.
YAML::Node valueOf(const YAML::Node& map, const char* key) {
  YAML::Node value = map[key];
  if (!value.IsDefined() || value.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
  return value;
}

}  // namespace

util::Result<std::optional<YAML::Node>> Document(const std::string& content) {
  YAML::Node root;
  try {
    root = YAML::Load(content);
  } catch (const YAML::Exception& e) {
    return util::Fail(parseErrorText(e));
  }
  if (!root.IsDefined() || root.IsNull()) return std::nullopt;
  if (!root.IsMap()) return util::Fail(wrongType(root, "the document", "a mapping"));
  return root;
}

util::Result<std::optional<YAML::Node>> Section(const YAML::Node& map, const char* key,
                                                const std::string& where) {
  YAML::Node value = valueOf(map, key);
  if (!value.IsDefined()) return std::nullopt;
  if (!value.IsMap()) return util::Fail(wrongType(value, join(where, key), "a mapping"));
  return value;
}

std::vector<std::string> UnknownKeys(const YAML::Node& map, const std::string& where,
                                     const std::vector<std::string_view>& known) {
  std::vector<std::string> unknown;
  for (const auto& entry : map) {
    if (!entry.first.IsScalar()) continue;
    const std::string key = entry.first.Scalar();
    if (std::find(known.begin(), known.end(), key) == known.end())
      unknown.push_back(join(where, key.c_str()));
  }
  return unknown;
}

std::vector<std::string> FieldReader::UnknownKeys(std::initializer_list<std::string_view> sections) const {
  std::vector<std::string_view> known(asked_.begin(), asked_.end());
  known.insert(known.end(), sections.begin(), sections.end());
  return yaml::UnknownKeys(map_, where_, known);
}

FieldReader& FieldReader::String(const char* key, std::string& field) {
  asked_.emplace_back(key);
  if (!status_) return *this;
  YAML::Node value = valueOf(map_, key);
  if (!value.IsDefined()) return *this;
  if (!value.IsScalar()) {
    status_ = util::Fail(wrongType(value, join(where_, key), "a string"));
  } else {
    field = value.Scalar();
  }
  return *this;
}

FieldReader& FieldReader::Int(const char* key, std::int64_t& field) {
  asked_.emplace_back(key);
  if (!status_) return *this;
  YAML::Node value = valueOf(map_, key);
  if (!value.IsDefined()) return *this;
  std::int64_t parsed = 0;
  if (!value.IsScalar() || taggedAsString(value) || !YAML::convert<std::int64_t>::decode(value, parsed)) {
    status_ = util::Fail(wrongType(value, join(where_, key), "an integer"));
  } else {
    field = parsed;
  }
  return *this;
}

FieldReader& FieldReader::Bool(const char* key, bool& field) {
  asked_.emplace_back(key);
  if (!status_) return *this;
  YAML::Node value = valueOf(map_, key);
  if (!value.IsDefined()) return *this;
  bool parsed = false;
  if (!value.IsScalar() || taggedAsString(value) || !YAML::convert<bool>::decode(value, parsed)) {
    status_ = util::Fail(wrongType(value, join(where_, key), "a boolean"));
  } else {
    field = parsed;
  }
  return *this;
}

}  // namespace halvern::config::yaml
