#include "model/catalogue.h"
#include "model/catalogue_defaults.h"

namespace halvern::model {
namespace {

using TypeMap = std::map<std::string, ResourceActionsV2>;

// Every resource type with at least one entry in the chosen map, announcing each entry's text;
// nothing when no resource type has any. Without resource_types: an empty map.
template <typename Select, typename Announce>
std::optional<BootstrapCatalogue> announce(const std::optional<TypeMap>& types, Select select,
                                           Announce text) {
  if (!types) return BootstrapCatalogue{};
  BootstrapCatalogue catalogue;
  for (const auto& [type, actions] : *types) {
    const auto& entries = select(actions);
    if (entries.empty()) continue;
    auto& announced = catalogue[type];
    for (const auto& [name, entry] : entries) announced[name] = text(entry);
  }
  if (catalogue.empty()) return std::nullopt;
  return catalogue;
}

std::string sourceOf(const SingleActionResource& entry) { return entry.Source; }

}  // namespace

std::optional<ResourceAction> SupportedResourceTypesV2::GetResourceAction(const Request& request) const {
  const ActionCategory category = request.EffectiveCategory();
  // The sub-request's name and resource type, and the action type that picks the entry map.
  const std::string* name = nullptr;
  const std::string* resourceType = nullptr;
  ActionType action;
  auto choose = [&](const auto& sub, std::string_view type) {
    if (!sub) return;
    name = &sub->Name;
    resourceType = &sub->ResourceType;
    action = type.empty() ? ParseActionType(sub->Action) : ActionType(type);
  };
  if (category == kCategoryPermission) {
    choose(request.Permission, "");
  } else if (category == kCategoryScan) {
    choose(request.Scan, kActionScan);
  } else if (category == kCategoryVerification) {
    choose(request.Verification, kActionVerification);
  } else {
    choose(request.Rotate, kActionRotate);
  }
  if (name == nullptr) return std::nullopt;

  if (!ResourceTypes) {
    bool single =
        category == kCategoryScan || category == kCategoryRotate || category == kCategoryVerification;
    return single ? DefaultSingleActionV2() : DefaultPermissionActionV2();
  }
  auto type = ResourceTypes->find(*resourceType);
  if (type == ResourceTypes->end()) return std::nullopt;
  const ResourceActionsV2& actions = type->second;

  const SingleActionMap* singles = nullptr;
  if (action == kActionScan) {
    singles = &actions.Scans;
  } else if (action == kActionRotate) {
    singles = &actions.Rotates;
  } else if (action == kActionVerification) {
    singles = &actions.Verifications;
  }
  if (singles == nullptr) {
    auto entry = actions.Permissions.find(*name);
    if (entry == actions.Permissions.end()) return std::nullopt;
    return PermissionResourceAction(entry->second, action);
  }
  auto entry = singles->find(*name);
  if (entry == singles->end()) return std::nullopt;
  return ResourceAction{.Script = entry->second.Script,
                        .Source = entry->second.Source,
                        .ExecEnv = entry->second.ExecutionEnvironment,
                        .Extension = entry->second.FileExtension,
                        .Action = action};
}

std::optional<BootstrapCatalogue> SupportedResourceTypesV2::ToBootstrapPermissions() const {
  return announce(
      ResourceTypes, [](const ResourceActionsV2& a) -> const PermissionMap& { return a.Permissions; },
      [](const PermissionActions& entry) { return entry.MaxSupportedVersion; });
}

std::optional<BootstrapCatalogue> SupportedResourceTypesV2::ToBootstrapRotates() const {
  return announce(
      ResourceTypes, [](const ResourceActionsV2& a) -> const SingleActionMap& { return a.Rotates; },
      sourceOf);
}

std::optional<BootstrapCatalogue> SupportedResourceTypesV2::ToBootstrapScans() const {
  return announce(
      ResourceTypes, [](const ResourceActionsV2& a) -> const SingleActionMap& { return a.Scans; }, sourceOf);
}

std::optional<BootstrapCatalogue> SupportedResourceTypesV2::ToBootstrapVerifications() const {
  return announce(
      ResourceTypes, [](const ResourceActionsV2& a) -> const SingleActionMap& { return a.Verifications; },
      sourceOf);
}

}  // namespace halvern::model
