#pragma once

#include <map>
#include <optional>
#include <string>

#include "model/resource_action.h"

namespace halvern::model {

// A permission entry (both versions).
struct PermissionActions {
  std::string ExecutionEnvironment{};  // execution_environment
  std::string MaxSupportedVersion{};   // max_supported_version: "local", "any" or a version number
  std::string CheckoutScript{};        // checkout_script
  std::string CheckinScript{};         // checkin_script
  std::string FileExtension{};         // file_extension
};

// A scan, rotation or verification entry (version 2).
struct SingleActionResource {
  std::string Source{};                // source: "local" or "remote"
  std::string Script{};                // script
  std::string ExecutionEnvironment{};  // execution_environment
  std::string FileExtension{};         // file_extension
};

using PermissionMap = std::map<std::string, PermissionActions>;
using SingleActionMap = std::map<std::string, SingleActionResource>;

// The entries of one resource type (version 2).
struct ResourceActionsV2 {
  SingleActionMap Scans{};          // scans
  SingleActionMap Rotates{};        // rotates
  SingleActionMap Verifications{};  // verifications
  PermissionMap Permissions{};      // permissions
};

// Version 1: permission checkout and checkin only. Without ResourceTypes every permission
// request gets the version 1 default.
class SupportedResourceTypes : public ResourceActionRetriever {
 public:
  SupportedResourceTypes() = default;
  explicit SupportedResourceTypes(std::map<std::string, PermissionMap> types)
      : ResourceTypes(std::move(types)) {}

  std::optional<ResourceAction> GetResourceAction(const Request& request) const override;
  std::optional<BootstrapCatalogue> ToBootstrapPermissions() const override;
  std::optional<BootstrapCatalogue> ToBootstrapRotates() const override;
  std::optional<BootstrapCatalogue> ToBootstrapScans() const override;
  std::optional<BootstrapCatalogue> ToBootstrapVerifications() const override;

  // resource_types: resource type -> permission name -> entry.
  std::optional<std::map<std::string, PermissionMap>> ResourceTypes{};
};

// Version 2: permissions, scans, rotations and verifications. Without ResourceTypes every
// request gets the version 2 default of its category.
class SupportedResourceTypesV2 : public ResourceActionRetriever {
 public:
  SupportedResourceTypesV2() = default;
  explicit SupportedResourceTypesV2(std::map<std::string, ResourceActionsV2> types)
      : ResourceTypes(std::move(types)) {}

  std::optional<ResourceAction> GetResourceAction(const Request& request) const override;
  std::optional<BootstrapCatalogue> ToBootstrapPermissions() const override;
  std::optional<BootstrapCatalogue> ToBootstrapRotates() const override;
  std::optional<BootstrapCatalogue> ToBootstrapScans() const override;
  std::optional<BootstrapCatalogue> ToBootstrapVerifications() const override;

  // resource_types: resource type -> its entries.
  std::optional<std::map<std::string, ResourceActionsV2>> ResourceTypes{};
};

// The answer for a permission entry: the script by CHECKOUT or CHECKIN (empty for any other
// action type), Source = max_supported_version.
ResourceAction PermissionResourceAction(const PermissionActions& entry, const ActionType& action);

}  // namespace halvern::model
