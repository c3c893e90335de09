#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace halvern::model {

// One resource the broker announces; only these four keys survive a decode and encode.
struct Resource {
  std::string name{};
  std::string type{};
  // A label whose value is null is kept as null (absent), apart from an empty list.
  std::map<std::string, std::optional<std::vector<std::string>>> labels{};
  std::map<std::string, std::string> parameters{};
};

// Resource type -> entry name -> text (a max_supported_version or a source).
using BootstrapCatalogue = std::map<std::string, std::map<std::string, std::string>>;

// The body of the bootstrap POST. Carries the fresh shared key: never logged.
struct BootstrapRequest {
  std::string brokerName{};
  std::string version{};
  std::int64_t configVersion = 0;
  std::string sharedKey{};
  std::int64_t maxRotates = 0;
  std::int64_t maxScans = 0;
  std::int64_t maxVerifications = 0;
  std::string runInstanceID{};
  std::vector<Resource> resources{};
  // Absent maps are left out; an empty map is written as {}.
  std::optional<BootstrapCatalogue> permissions{};
  std::optional<BootstrapCatalogue> scans{};
  std::optional<BootstrapCatalogue> rotates{};
  std::optional<BootstrapCatalogue> verifications{};
};

// The JSON text of the request, keys in their fixed order.
std::string EncodeBootstrapRequest(const BootstrapRequest& request);
// Reads one (for stand-ins of the service); absent catalogue maps stay absent.
util::Result<BootstrapRequest> DecodeBootstrapRequest(std::string_view json);

// Reads the JSON array printed by the resources generator script.
util::Result<std::vector<Resource>> DecodeResources(std::string_view json);
std::string EncodeResources(const std::vector<Resource>& resources);

}  // namespace halvern::model
