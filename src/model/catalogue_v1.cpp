#include "model/catalogue.h"
#include "model/catalogue_defaults.h"

namespace halvern::model {

ResourceAction PermissionResourceAction(const PermissionActions& entry, const ActionType& action) {
  std::string script;
  if (action == kActionCheckin) {
    script = entry.CheckinScript;
  } else if (action == kActionCheckout) {
    script = entry.CheckoutScript;
  }
  return ResourceAction{.Script = std::move(script),
                        .Source = entry.MaxSupportedVersion,
                        .ExecEnv = entry.ExecutionEnvironment,
                        .Extension = entry.FileExtension,
                        .Action = action};
}

std::optional<ResourceAction> SupportedResourceTypes::GetResourceAction(const Request& request) const {
  if (request.EffectiveCategory() != kCategoryPermission) return std::nullopt;
  if (!ResourceTypes) return DefaultPermissionActionV1();
  if (!request.Permission) return std::nullopt;
  auto type = ResourceTypes->find(request.Permission->ResourceType);
  if (type == ResourceTypes->end()) return std::nullopt;
  auto entry = type->second.find(request.Permission->Name);
  if (entry == type->second.end()) return std::nullopt;
  return PermissionResourceAction(entry->second, ParseActionType(request.Permission->Action));
}

std::optional<BootstrapCatalogue> SupportedResourceTypes::ToBootstrapPermissions() const {
  BootstrapCatalogue catalogue;
  if (!ResourceTypes) return catalogue;
  for (const auto& [type, permissions] : *ResourceTypes) {
    auto& announced = catalogue[type];
    for (const auto& [name, entry] : permissions) announced[name] = entry.MaxSupportedVersion;
  }
  return catalogue;
}

std::optional<BootstrapCatalogue> SupportedResourceTypes::ToBootstrapRotates() const { return std::nullopt; }
std::optional<BootstrapCatalogue> SupportedResourceTypes::ToBootstrapScans() const { return std::nullopt; }
std::optional<BootstrapCatalogue> SupportedResourceTypes::ToBootstrapVerifications() const {
  return std::nullopt;
}

}  // namespace halvern::model
