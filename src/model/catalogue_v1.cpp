/*
 * Answers version 1 requests and announces the version 1 catalogue. A request is looked up by
 * resource type, then by permission name, and the entry found becomes an action; a failed lookup
 * gives nullopt.
 */
#include "model/catalogue.h"
#include "model/catalogue_defaults.h"

namespace halvern::model {

ResourceAction PermissionResourceAction(const PermissionActions& entry, const ActionType& action) {
  std::string script;
  if (action == kActionCheckin) {
    script = entry.checkinScript;
  } else if (action == kActionCheckout) {
    script = entry.checkoutScript;
  }
  return ResourceAction{.script = std::move(script),
                        .source = entry.maxSupportedVersion,
                        .execEnv = entry.executionEnvironment,
                        .extension = entry.fileExtension,
                        .action = action};
}

std::optional<ResourceAction> SupportedResourceTypes::GetResourceAction(const Request& request) const {
  if (request.EffectiveCategory() != kCategoryPermission) return std::nullopt;
  // The default is returned before the sub-request is examined, so without resource types even a
  // permission request that lacks its details gets an answer.
  if (!resourceTypes) return DefaultPermissionActionV1();
  if (!request.permission) return std::nullopt;
  auto type = resourceTypes->find(request.permission->resourceType);
  if (type == resourceTypes->end()) return std::nullopt;
  auto entry = type->second.find(request.permission->name);
  if (entry == type->second.end()) return std::nullopt;
  return PermissionResourceAction(entry->second, ParseActionType(request.permission->action));
}

std::optional<BootstrapCatalogue> SupportedResourceTypes::ToBootstrapPermissions() const {
  BootstrapCatalogue catalogue;
  if (!resourceTypes) return catalogue;
  for (const auto& [type, permissions] : *resourceTypes) {
    // Taking the reference creates the type's key, so a type without permissions is still
    // announced, with an empty map.
    auto& announced = catalogue[type];
    for (const auto& [name, entry] : permissions) announced[name] = entry.maxSupportedVersion;
  }
  return catalogue;
}

// Version 1 returns nullopt here and not an empty map, because a BootstrapRequest omits an absent
// catalogue but writes an empty one as {}.
std::optional<BootstrapCatalogue> SupportedResourceTypes::ToBootstrapRotates() const { return std::nullopt; }
std::optional<BootstrapCatalogue> SupportedResourceTypes::ToBootstrapScans() const { return std::nullopt; }
std::optional<BootstrapCatalogue> SupportedResourceTypes::ToBootstrapVerifications() const {
  return std::nullopt;
}

}  // namespace halvern::model
