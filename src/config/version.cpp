/*
 * Reports facts fixed when the program is built: version, service domain and platform. Macros set
 * by the build replace the fallbacks here. Version and domain are stored on first use, so the
 * returned references stay valid afterwards.
 */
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

// " 3.2.0\n" gives "3.2.0"; empty or blank text gives "3.1.0-dev".
std::string ResolveBrokerVersion(std::string_view built) {
  std::string trimmed = TrimSpace(built);
  if (!trimmed.empty()) return trimmed;
  return TrimSpace(kDevVersion);
}

const std::string& BrokerVersion() {
  static const std::string kVersion = ResolveBrokerVersion(HALVERN_BROKER_VERSION);
  return kVersion;
}

// Chosen by the preprocessor, so it names the build's target, not the machine it runs on.
std::string Platform() {
#if defined(_WIN32)
  const std::string os = "windows";
#elif defined(__linux__)
  const std::string os = "linux";
#elif defined(__APPLE__)
  const std::string os = "darwin";
#else
  const std::string os = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  return os + "/amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return os + "/arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return os + "/386";
#else
  return os + "/unknown";
#endif
}

const std::string& ServiceDomain() {
  static const std::string kDomain = HALVERN_SERVICE_DOMAIN;
  return kDomain;
}

}  // namespace halvern::config
