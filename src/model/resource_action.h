#pragma once

#include <optional>
#include <string>

#include "model/bootstrap_request.h"
#include "model/enums.h"
#include "model/request.h"

namespace halvern::model {

// How to run the script of one request, as the catalogue answers it. A new value per answer.
struct ResourceAction {
  // The script to run; may be empty (a downloaded script needs none).
  std::string script{};
  // Permissions: the entry's max_supported_version; single actions: the entry's source.
  std::string source{};
  // Command line template with the script placeholder.
  std::string execEnv{};
  // Extension of the cached script file, without the dot.
  std::string extension{};
  // The action type that selected the entry; empty in the defaults.
  ActionType action{};
};

// The resource type catalogue: which resource actions the broker supports and how to run each.
// Read-only once loaded; safe to share between request tasks.
class ResourceActionRetriever {
 public:
  virtual ~ResourceActionRetriever() = default;

  // Nothing when the request is not supported.
  virtual std::optional<ResourceAction> GetResourceAction(const Request& request) const = 0;
  // What the bootstrap request announces: resource type -> action name -> text. Nothing (the key
  // is left out of the request) differs from an empty map (sent as {}).
  virtual std::optional<BootstrapCatalogue> ToBootstrapPermissions() const = 0;
  virtual std::optional<BootstrapCatalogue> ToBootstrapRotates() const = 0;
  virtual std::optional<BootstrapCatalogue> ToBootstrapScans() const = 0;
  virtual std::optional<BootstrapCatalogue> ToBootstrapVerifications() const = 0;
};

}  // namespace halvern::model
