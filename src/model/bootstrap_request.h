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
  std::string Name{};
  std::string Type{};
  // A label whose value is null is kept as null (absent), apart from an empty list.
  std::map<std::string, std::optional<std::vector<std::string>>> Labels{};
  std::map<std::string, std::string> Parameters{};
};

// Resource type -> entry name -> text (a max_supported_version or a source).
using BootstrapCatalogue = std::map<std::string, std::map<std::string, std::string>>;

// The body of the bootstrap POST. Carries the fresh shared key: never logged.
struct BootstrapRequest {
  std::string BrokerName{};
  std::string Version{};
  std::int64_t ConfigVersion = 0;
  std::string SharedKey{};
  std::int64_t MaxRotates = 0;
  std::int64_t MaxScans = 0;
  std::int64_t MaxVerifications = 0;
  std::string RunInstanceID{};
  std::vector<Resource> Resources{};
  // Absent maps are left out; an empty map is written as {}.
  std::optional<BootstrapCatalogue> Permissions{};
  std::optional<BootstrapCatalogue> Scans{};
  std::optional<BootstrapCatalogue> Rotates{};
  std::optional<BootstrapCatalogue> Verifications{};
};

// The JSON text of the request, keys in their fixed order.
std::string EncodeBootstrapRequest(const BootstrapRequest& request);
// Reads one (for stand-ins of the service); absent catalogue maps stay absent.
util::Result<BootstrapRequest> DecodeBootstrapRequest(std::string_view json);

// Reads the JSON array printed by the resources generator script.
util::Result<std::vector<Resource>> DecodeResources(std::string_view json);
std::string EncodeResources(const std::vector<Resource>& resources);

}  // namespace halvern::model
