#pragma once

#include <map>
#include <optional>
#include <string>

#include "model/resource_action.h"

namespace halvern::model {

// A permission entry (both versions).
struct PermissionActions {
  std::string executionEnvironment{};  // execution_environment
  std::string maxSupportedVersion{};   // max_supported_version: "local", "any" or a version number
  std::string checkoutScript{};        // checkout_script
  std::string checkinScript{};         // checkin_script
  std::string fileExtension{};         // file_extension
};

// A scan, rotation or verification entry (version 2).
struct SingleActionResource {
  std::string source{};                // source: "local" or "remote"
  std::string script{};                // script
  std::string executionEnvironment{};  // execution_environment
  std::string fileExtension{};         // file_extension
};

using PermissionMap = std::map<std::string, PermissionActions>;
using SingleActionMap = std::map<std::string, SingleActionResource>;

// The entries of one resource type (version 2).
struct ResourceActionsV2 {
  SingleActionMap scans{};          // scans
  SingleActionMap rotates{};        // rotates
  SingleActionMap verifications{};  // verifications
  PermissionMap permissions{};      // permissions
};

// Version 1: permission checkout and checkin only. Without ResourceTypes every permission
// request gets the version 1 default.
class SupportedResourceTypes : public ResourceActionRetriever {
 public:
  SupportedResourceTypes() = default;
  explicit SupportedResourceTypes(std::map<std::string, PermissionMap> types)
      : resourceTypes(std::move(types)) {}

  std::optional<ResourceAction> GetResourceAction(const Request& request) const override;
  std::optional<BootstrapCatalogue> ToBootstrapPermissions() const override;
  std::optional<BootstrapCatalogue> ToBootstrapRotates() const override;
  std::optional<BootstrapCatalogue> ToBootstrapScans() const override;
  std::optional<BootstrapCatalogue> ToBootstrapVerifications() const override;

  // resource_types: resource type -> permission name -> entry.
  std::optional<std::map<std::string, PermissionMap>> resourceTypes{};
};

// Version 2: permissions, scans, rotations and verifications. Without ResourceTypes every
// request gets the version 2 default of its category.
class SupportedResourceTypesV2 : public ResourceActionRetriever {
 public:
  SupportedResourceTypesV2() = default;
  explicit SupportedResourceTypesV2(std::map<std::string, ResourceActionsV2> types)
      : resourceTypes(std::move(types)) {}

  std::optional<ResourceAction> GetResourceAction(const Request& request) const override;
  std::optional<BootstrapCatalogue> ToBootstrapPermissions() const override;
  std::optional<BootstrapCatalogue> ToBootstrapRotates() const override;
  std::optional<BootstrapCatalogue> ToBootstrapScans() const override;
  std::optional<BootstrapCatalogue> ToBootstrapVerifications() const override;

  // resource_types: resource type -> its entries.
  std::optional<std::map<std::string, ResourceActionsV2>> resourceTypes{};
};

// The answer for a permission entry: the script by CHECKOUT or CHECKIN (empty for any other
// action type), Source = max_supported_version.
ResourceAction PermissionResourceAction(const PermissionActions& entry, const ActionType& action);

}  // namespace halvern::model
