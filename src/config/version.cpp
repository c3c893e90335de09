#include "config/version.h"

#include "config/env.h"

#ifndef HALVERN_SERVICE_DOMAIN
#define HALVERN_SERVICE_DOMAIN "localhost"
#endif
#ifndef HALVERN_BROKER_VERSION
#define HALVERN_BROKER_VERSION ""
#endif

namespace halvern::config {
namespace {

// Kept with its line feed, as it would come from a version file; trimming removes it.
constexpr std::string_view kDevVersion = "3.1.0-dev\n";

}  // namespace

std::string ResolveBrokerVersion(std::string_view built) {
  std::string trimmed = TrimSpace(built);
  if (!trimmed.empty()) return trimmed;
  return TrimSpace(kDevVersion);
}

const std::string& BrokerVersion() {
  static const std::string version = ResolveBrokerVersion(HALVERN_BROKER_VERSION);
  return version;
}

const std::string& ServiceDomain() {
  static const std::string domain = HALVERN_SERVICE_DOMAIN;
  return domain;
}

}  // namespace halvern::config
