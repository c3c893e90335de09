#include "model/bootstrap_request.h"

#include "model/json_read.h"

namespace halvern::model {
namespace {

using json_detail::Json;
using json_detail::ObjectReader;
using json_detail::OrderedJson;

OrderedJson labelsJson(const std::map<std::string, std::optional<std::vector<std::string>>>& labels) {
  OrderedJson j = OrderedJson::object();
  for (const auto& [name, values] : labels) j[name] = values ? OrderedJson(*values) : OrderedJson(nullptr);
  return j;
}

OrderedJson resourceJson(const Resource& r) {
  OrderedJson j{{"name", r.Name}, {"type", r.Type}};
  if (!r.Labels.empty()) j["labels"] = labelsJson(r.Labels);
  if (!r.Parameters.empty()) j["parameters"] = r.Parameters;
  return j;
}

OrderedJson resourcesJson(const std::vector<Resource>& resources) {
  OrderedJson j = OrderedJson::array();
  for (const auto& r : resources) j.push_back(resourceJson(r));
  return j;
}

void readResource(const ObjectReader& r, Resource& res) {
  r.Get("name", res.Name);
  r.Get("type", res.Type);
  r.Get("labels", res.Labels);
  r.Get("parameters", res.Parameters);
}

std::vector<Resource> readResources(const Json* list, const std::string& path) {
  std::vector<Resource> out;
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) {
    const std::string where = path.empty() ? "(top level)" : path;
    throw json_detail::DecodeError("field \"" + where + "\": expected array, got " + list->type_name());
  }
  for (std::size_t i = 0; i < list->size(); ++i) {
    readResource(ObjectReader((*list)[i], path + "[" + std::to_string(i) + "]"), out.emplace_back());
  }
  return out;
}

void readCatalogue(const ObjectReader& r, std::string_view key, std::optional<BootstrapCatalogue>& out) {
  if (r.find(key) == nullptr) return;
  r.Get(key, out.emplace());
}

}  // namespace

std::string EncodeBootstrapRequest(const BootstrapRequest& b) {
  OrderedJson j{
      {"agent_name", b.BrokerName},
      {"version", b.Version},
      {"config_version", b.ConfigVersion},
      {"shared_key", b.SharedKey},
      {"max_concurrent_rotates", b.MaxRotates},
      {"max_concurrent_scans", b.MaxScans},
      {"max_concurrent_verifications", b.MaxVerifications},
      {"run_instance_id", b.RunInstanceID},
      {"resources", resourcesJson(b.Resources)},
  };
  if (b.Permissions) j["permissions"] = *b.Permissions;
  if (b.Scans) j["scans"] = *b.Scans;
  if (b.Rotates) j["rotates"] = *b.Rotates;
  if (b.Verifications) j["verifications"] = *b.Verifications;
  return json_detail::Dump(j);
}

util::Result<BootstrapRequest> DecodeBootstrapRequest(std::string_view json) {
  return json_detail::Decode<BootstrapRequest>(json, [](const Json& doc) {
    const ObjectReader r(doc, "");
    BootstrapRequest b;
    r.Get("agent_name", b.BrokerName);
    r.Get("version", b.Version);
    r.Get("config_version", b.ConfigVersion);
    r.Get("shared_key", b.SharedKey);
    r.Get("max_concurrent_rotates", b.MaxRotates);
    r.Get("max_concurrent_scans", b.MaxScans);
    r.Get("max_concurrent_verifications", b.MaxVerifications);
    r.Get("run_instance_id", b.RunInstanceID);
    b.Resources = readResources(r.find("resources"), "resources");
    readCatalogue(r, "permissions", b.Permissions);
    readCatalogue(r, "scans", b.Scans);
    readCatalogue(r, "rotates", b.Rotates);
    readCatalogue(r, "verifications", b.Verifications);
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
