#pragma once

#include <string>

#include "layout.h"

namespace halvern::devcloud {

// The catalogue entries of the sample scripts: resource type, and the entry names per kind.
inline constexpr const char* kSampleResourceType = "demo";
inline constexpr const char* kSamplePermission = "admin";
inline constexpr const char* kSampleScan = "inventory";
inline constexpr const char* kSampleRotate = "password";
inline constexpr const char* kSampleVerification = "password";

struct BrokerSettings {
  std::string tenant;
  int bootstrapPort = 0;
  std::string token;
  std::string caFile;
};

// A broker configuration that points at the local cloud: tenant, port, token, the cloud's CA,
// the cache and log below the cloud's directory, and a catalogue of the sample scripts.
std::string BrokerConfigYaml(const Layout& layout, const BrokerSettings& settings);

}  // namespace halvern::devcloud
