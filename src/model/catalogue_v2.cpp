/*
 * Answers version 2 requests and announces the version 2 catalogue. GetResourceAction first finds
 * the sub-request that belongs to the category, then either returns a default or looks up the
 * resource type and the entry name. The four announcing methods share one template and differ in
 * the map they select and the text they take from each entry.
 */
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
    // Types without entries of this kind are skipped before their key is created. A type that
    // lists only scans therefore appears in the scans catalogue and in none of the others.
    if (entries.empty()) continue;
    auto& announced = catalogue[type];
    for (const auto& [name, entry] : entries) announced[name] = text(entry);
  }
  if (catalogue.empty()) return std::nullopt;
  return catalogue;
}

std::string sourceOf(const SingleActionResource& entry) { return entry.source; }

}  // namespace

std::optional<ResourceAction> SupportedResourceTypesV2::GetResourceAction(const Request& request) const {
  const ActionCategory category = request.EffectiveCategory();
  // The sub-request's name and resource type, and the action type that picks the entry map.
  const std::string* name = nullptr;
  // Both pointers refer into the request and stay null until choose finds a sub-request.
  const std::string* resourceType = nullptr;
  ActionType action;
  // An empty type means the action is parsed from the sub-request itself, which permissions need
  // to tell checkout from checkin. The other categories have one fixed action, so their
  // sub-request's own action is ignored.
  auto choose = [&](const auto& sub, std::string_view type) {
    if (!sub) return;
    name = &sub->name;
    resourceType = &sub->resourceType;
    action = type.empty() ? ParseActionType(sub->action) : ActionType(type);
  };
  if (category == kCategoryPermission) {
    choose(request.permission, "");
  } else if (category == kCategoryScan) {
    choose(request.scan, kActionScan);
  } else if (category == kCategoryVerification) {
    choose(request.verification, kActionVerification);
  } else {
    // This branch also takes any category not named above, which then needs a rotate sub-request
    // to go on.
    choose(request.rotate, kActionRotate);
  }
  // This check comes before the defaults, so a request without the matching sub-request is refused
  // even when the catalogue has no resource types.
  if (name == nullptr) return std::nullopt;

  if (!resourceTypes) {
    bool single =
        category == kCategoryScan || category == kCategoryRotate || category == kCategoryVerification;
    return single ? DefaultSingleActionV2() : DefaultPermissionActionV2();
  }
  // The pointer can be followed here because choose sets it together with name.
  auto type = resourceTypes->find(*resourceType);
  if (type == resourceTypes->end()) return std::nullopt;
  const ResourceActionsV2& actions = type->second;

  // The action, not the category, selects the map. Anything other than scan, rotate or
  // verification leaves this null and is looked up among the permissions.
  const SingleActionMap* singles = nullptr;
  if (action == kActionScan) {
    singles = &actions.scans;
  } else if (action == kActionRotate) {
    singles = &actions.rotates;
  } else if (action == kActionVerification) {
    singles = &actions.verifications;
  }
  if (singles == nullptr) {
    auto entry = actions.permissions.find(*name);
    if (entry == actions.permissions.end()) return std::nullopt;
    return PermissionResourceAction(entry->second, action);
  }
  auto entry = singles->find(*name);
  if (entry == singles->end()) return std::nullopt;
  return ResourceAction{.script = entry->second.script,
                        .source = entry->second.source,
                        .execEnv = entry->second.executionEnvironment,
                        .extension = entry->second.fileExtension,
                        .action = action};
}

// Permissions announce their highest supported version, while the other three kinds announce their
// source. The explicit reference return type of the selecting lambda matters: without it, each
// call would copy the whole map.
std::optional<BootstrapCatalogue> SupportedResourceTypesV2::ToBootstrapPermissions() const {
  return announce(
      resourceTypes, [](const ResourceActionsV2& a) -> const PermissionMap& { return a.permissions; },
      [](const PermissionActions& entry) { return entry.maxSupportedVersion; });
}

std::optional<BootstrapCatalogue> SupportedResourceTypesV2::ToBootstrapRotates() const {
  return announce(
      resourceTypes, [](const ResourceActionsV2& a) -> const SingleActionMap& { return a.rotates; },
      sourceOf);
}

std::optional<BootstrapCatalogue> SupportedResourceTypesV2::ToBootstrapScans() const {
  return announce(
      resourceTypes, [](const ResourceActionsV2& a) -> const SingleActionMap& { return a.scans; }, sourceOf);
}

std::optional<BootstrapCatalogue> SupportedResourceTypesV2::ToBootstrapVerifications() const {
  return announce(
      resourceTypes, [](const ResourceActionsV2& a) -> const SingleActionMap& { return a.verifications; },
      sourceOf);
}

}  // namespace halvern::model
