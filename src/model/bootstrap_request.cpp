/*
 * Turns bootstrap requests and resource lists into JSON text and back. Encoding builds ordered
 * JSON values from the structs and dumps them; decoding hands a callback to json_detail::Decode,
 * which reads the parsed document field by field. Resources pass through the same helpers whether
 * they sit inside a request or form a document of their own.
 */
#include "model/bootstrap_request.h"

#include "model/json_read.h"

namespace halvern::model {
namespace {

using json_detail::Json;
using json_detail::ObjectReader;
using json_detail::OrderedJson;

OrderedJson labelsJson(const std::map<std::string, std::optional<std::vector<std::string>>>& labels) {
  OrderedJson j = OrderedJson::object();
  // A label without a value is written as JSON null, while an empty list is written as [], so the
  // two stay distinct in the text.
  for (const auto& [name, values] : labels) j[name] = values ? OrderedJson(*values) : OrderedJson(nullptr);
  return j;
}

OrderedJson resourceJson(const Resource& r) {
  OrderedJson j{{"name", r.name}, {"type", r.type}};
  // Empty labels and parameters are omitted altogether, so a resource with neither has just name
  // and type.
  if (!r.labels.empty()) j["labels"] = labelsJson(r.labels);
  if (!r.parameters.empty()) j["parameters"] = r.parameters;
  return j;
}

OrderedJson resourcesJson(const std::vector<Resource>& resources) {
  OrderedJson j = OrderedJson::array();
  for (const auto& r : resources) j.push_back(resourceJson(r));
  return j;
}

void readResource(const ObjectReader& r, Resource& res) {
  r.Get("name", res.name);
  r.Get("type", res.type);
  r.Get("labels", res.labels);
  r.Get("parameters", res.parameters);
}

// Reads a list of resources, where path is the prefix for error texts. A missing or null list
// counts as empty; any other value that is not an array is an error.
std::vector<Resource> readResources(const Json* list, const std::string& path) {
  std::vector<Resource> out;
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) {
    // The path is empty when the document itself is the list, as in DecodeResources, so the error
    // needs a substitute name for the place.
    const std::string where = path.empty() ? "(top level)" : path;
    throw json_detail::DecodeError("field \"" + where + "\": expected array, got " + list->type_name());
  }
  for (std::size_t i = 0; i < list->size(); ++i) {
    // The index goes into the path, so the third element of a request's list is reported under
    // resources[2].
    readResource(ObjectReader((*list)[i], path + "[" + std::to_string(i) + "]"), out.emplace_back());
  }
  return out;
}

// Creates the map only when the key is found, so an absent catalogue stays distinct from an empty
// one when the request is encoded again.
void readCatalogue(const ObjectReader& r, std::string_view key, std::optional<BootstrapCatalogue>& out) {
  if (r.Find(key) == nullptr) return;
  r.Get(key, out.emplace());
}

}  // namespace

std::string EncodeBootstrapRequest(const BootstrapRequest& b) {
  // These keys must match the ones in DecodeBootstrapRequest. Some differ from the field names:
  // brokerName travels as agent_name and maxScans as max_concurrent_scans.
  OrderedJson j{
      {"agent_name", b.brokerName},
      {"version", b.version},
      {"config_version", b.configVersion},
      {"shared_key", b.sharedKey},
      {"max_concurrent_rotates", b.maxRotates},
      {"max_concurrent_scans", b.maxScans},
      {"max_concurrent_verifications", b.maxVerifications},
      {"run_instance_id", b.runInstanceID},
      {"resources", resourcesJson(b.resources)},
  };
  if (b.permissions) j["permissions"] = *b.permissions;
  if (b.scans) j["scans"] = *b.scans;
  if (b.rotates) j["rotates"] = *b.rotates;
  if (b.verifications) j["verifications"] = *b.verifications;
  return json_detail::Dump(j);
}

util::Result<BootstrapRequest> DecodeBootstrapRequest(std::string_view json) {
  return json_detail::Decode<BootstrapRequest>(json, [](const Json& doc) {
    const ObjectReader r(doc, "");
    BootstrapRequest b;
    r.Get("agent_name", b.brokerName);
    r.Get("version", b.version);
    r.Get("config_version", b.configVersion);
    r.Get("shared_key", b.sharedKey);
    r.Get("max_concurrent_rotates", b.maxRotates);
    r.Get("max_concurrent_scans", b.maxScans);
    r.Get("max_concurrent_verifications", b.maxVerifications);
    r.Get("run_instance_id", b.runInstanceID);
    b.resources = readResources(r.Find("resources"), "resources");
    readCatalogue(r, "permissions", b.permissions);
    readCatalogue(r, "scans", b.scans);
    readCatalogue(r, "rotates", b.rotates);
    readCatalogue(r, "verifications", b.verifications);
    return b;
  });
}

util::Result<std::vector<Resource>> DecodeResources(std::string_view json) {
  return json_detail::Decode<std::vector<Resource>>(json,
                                                    [](const Json& doc) { return readResources(&doc, ""); });
}

std::string EncodeResources(const std::vector<Resource>& resources) {
  return json_detail::Dump(resourcesJson(resources));
}

}  // namespace halvern::model
