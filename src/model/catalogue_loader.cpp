/*
 * Reads the resource_types section of a YAML configuration into a version 1 or version 2
 * catalogue. LoadCatalogue reads the file and passes its text to DecodeCatalogue, which picks the
 * section and hands it to the decoder of the version. The decoders walk nested mappings through
 * forEachEntry and pass down a dotted path that names the current place. A value of the wrong
 * shape throws ShapeError from any depth, and DecodeCatalogue turns it into a failed result.
 */
#include "model/catalogue_loader.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>

#include "util/utf8_path.h"

namespace halvern::model {
namespace {

// A decoding failure that names where in the file it happened.
struct ShapeError {
  std::string text;
};

[[noreturn]] void shapeError(const YAML::Node& node, const std::string& what, const std::string& expected) {
  const YAML::Mark mark = node.Mark();
  throw ShapeError{what + ": line " + std::to_string(mark.line + 1) + ", column " +
                   std::to_string(mark.column + 1) + ": expected " + expected};
}

// A text field: any scalar as written (a bare number stays as its text); empty when null.
std::string text(const YAML::Node& node, const std::string& what) {
  // The test for a missing node must come first, because yaml-cpp throws when the type of an
  // invalid node is asked for, and looking up an absent key can yield such a node.
  if (!node || node.IsNull()) return {};
  if (!node.IsScalar()) shapeError(node, what, "a text");
  return node.Scalar();
}

// Calls each(key, value) for every entry of a mapping whose value is not null; a null mapping
// has no entries.
template <typename Each>
void forEachEntry(const YAML::Node& node, const std::string& what, Each each) {
  // A missing section is treated like a null one, so callers can pass the result of a key lookup
  // without checking it.
  if (!node || node.IsNull()) return;
  if (!node.IsMap()) shapeError(node, what, "a mapping");
  for (const auto& entry : node) {
    // Keys go through text() too, so a list or mapping used as a key is a shape error. Entries
    // with a null value are also passed to the callback, which decides what they mean: an entry is
    // dropped, a resource type stays listed.
    std::string key = text(entry.first, what);
    each(key, entry.second, what + "." + key);
  }
}

PermissionActions permissionEntry(const YAML::Node& node, const std::string& what) {
  // The callers skip null values beforehand, so what fails here is a text or a list in place of
  // the entry's fields. Fields missing from the mapping become empty strings.
  if (!node.IsMap()) shapeError(node, what, "a mapping");
  return PermissionActions{
      .executionEnvironment = text(node["execution_environment"], what + ".execution_environment"),
      .maxSupportedVersion = text(node["max_supported_version"], what + ".max_supported_version"),
      .checkoutScript = text(node["checkout_script"], what + ".checkout_script"),
      .checkinScript = text(node["checkin_script"], what + ".checkin_script"),
      .fileExtension = text(node["file_extension"], what + ".file_extension"),
  };
}

SingleActionResource singleEntry(const YAML::Node& node, const std::string& what) {
  if (!node.IsMap()) shapeError(node, what, "a mapping");
  return SingleActionResource{
      .source = text(node["source"], what + ".source"),
      .script = text(node["script"], what + ".script"),
      .executionEnvironment = text(node["execution_environment"], what + ".execution_environment"),
      .fileExtension = text(node["file_extension"], what + ".file_extension"),
  };
}

// An entry whose value is empty counts as absent.
PermissionMap permissions(const YAML::Node& node, const std::string& what) {
  PermissionMap map;
  forEachEntry(node, what, [&](const std::string& name, const YAML::Node& value, const std::string& where) {
    if (!value.IsNull()) map[name] = permissionEntry(value, where);
  });
  return map;
}

SingleActionMap singleActions(const YAML::Node& node, const std::string& what) {
  SingleActionMap map;
  forEachEntry(node, what, [&](const std::string& name, const YAML::Node& value, const std::string& where) {
    if (!value.IsNull()) map[name] = singleEntry(value, where);
  });
  return map;
}

// A resource type listed without value stays listed, with no entries.
std::shared_ptr<const ResourceActionRetriever> decodeV1(const YAML::Node& section) {
  auto catalogue = std::make_shared<SupportedResourceTypes>();
  // Leaving resourceTypes unset is what makes the catalogue answer with its defaults.
  if (!section || section.IsNull()) return catalogue;
  // From here on the catalogue has resource types, even if none follow: "resource_types: {}" gives
  // an empty map, so lookups find nothing and requests are refused instead of getting the default.
  catalogue->resourceTypes.emplace();
  if (!section.IsMap()) shapeError(section, "resource_types", "a mapping");
  forEachEntry(section, "resource_types",
               [&](const std::string& type, const YAML::Node& value, const std::string& where) {
                 (*catalogue->resourceTypes)[type] = permissions(value, where);
               });
  return catalogue;
}

// Follows the same rules as decodeV1 for a missing, null or empty section, but each resource type
// holds four separate entry maps.
std::shared_ptr<const ResourceActionRetriever> decodeV2(const YAML::Node& section) {
  auto catalogue = std::make_shared<SupportedResourceTypesV2>();
  if (!section || section.IsNull()) return catalogue;
  catalogue->resourceTypes.emplace();
  if (!section.IsMap()) shapeError(section, "resource_types", "a mapping");
  forEachEntry(section, "resource_types",
               [&](const std::string& type, const YAML::Node& value, const std::string& where) {
                 // A type without a value is stored with four empty maps. Requests for it are then
                 // refused, as its entries cannot be found.
                 ResourceActionsV2 actions;
                 if (!value.IsNull()) {
                   if (!value.IsMap()) shapeError(value, where, "a mapping");
                   // A group that the type does not mention yields an empty map, so a type may
                   // list scans alone.
                   actions.scans = singleActions(value["scans"], where + ".scans");
                   actions.rotates = singleActions(value["rotates"], where + ".rotates");
                   actions.verifications = singleActions(value["verifications"], where + ".verifications");
                   actions.permissions = permissions(value["permissions"], where + ".permissions");
                 }
                 (*catalogue->resourceTypes)[type] = std::move(actions);
               });
  return catalogue;
}

// Both results have resourceTypes unset, so they answer with the defaults of their version.
std::shared_ptr<const ResourceActionRetriever> emptyCatalogue(std::int64_t configVersion) {
  if (configVersion < 2) return std::make_shared<SupportedResourceTypes>();
  return std::make_shared<SupportedResourceTypesV2>();
}

}  // namespace

util::Result<std::shared_ptr<const ResourceActionRetriever>> DecodeCatalogue(std::string_view yaml,
                                                                             std::int64_t configVersion) {
  // Shape errors and yaml-cpp's own exceptions both end as failed results here, so callers need
  // not catch either.
  try {
    YAML::Node document = YAML::Load(std::string(yaml));
    // A new node is null, so an empty document leaves the section null and the decoders return a
    // catalogue with the defaults.
    YAML::Node section;
    if (document.IsMap()) {
      section = document["resource_types"];
    } else if (!document.IsNull()) {
      shapeError(document, "configuration", "a mapping at the top level");
    }
    return configVersion < 2 ? decodeV1(section) : decodeV2(section);
  } catch (const ShapeError& e) {
    return util::Fail(e.text);
  } catch (const YAML::Exception& e) {
    // A few of the parser's messages end in ": " and a piece of the input; only the kind is kept.
    return util::Fail(fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1,
                                  e.msg.substr(0, e.msg.find(": "))));
  }
}

util::Result<std::shared_ptr<const ResourceActionRetriever>> LoadCatalogue(const std::string& path,
                                                                           std::int64_t configVersion) {
  std::ifstream file(util::FromUtf8(path), std::ios::binary);
  std::ostringstream content;
  // Streaming a buffer that yields no characters sets the fail bit, so an empty file also ends
  // here. The result matches what decoding an empty document would give.
  if (!file || !(content << file.rdbuf())) return emptyCatalogue(configVersion);
  auto catalogue = DecodeCatalogue(content.str(), configVersion);
  // Only a file that was read can reach this error; the path is added here because DecodeCatalogue
  // sees just the text.
  if (!catalogue) return util::Wrap("resource_types in " + path + " cannot be used", catalogue.error());
  return *catalogue;
}

}  // namespace halvern::model
