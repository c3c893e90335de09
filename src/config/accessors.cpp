/*
 * Derives usable values from the stored settings: the getters substitute defaults on each call
 * without changing the fields, and the tenant check walks a dotted name label by label, returning
 * at the first fault.
 */
#include <cctype>
#include <string_view>

#include "config/config.h"

namespace halvern::config {

std::string Config::GetBootstrapPort() const {
  // Port 8443 gives ":8443"; 0 and 443 give empty text.
  if (bootstrap.port == 0 || bootstrap.port == 443) return {};
  return ":" + std::to_string(bootstrap.port);
}

std::string Config::GetCachePath() const { return cachePath.empty() ? "cache" : cachePath; }

std::string Config::GetScriptsPath() const {
  return bootstrap.scriptsPath.empty() ? "bootstrap" : bootstrap.scriptsPath;
}

util::Status CheckTenant(const std::string& tenant) {
  constexpr std::size_t kMaxLabel = 63;
  if (tenant.empty()) {
    return util::Fail(
        "the tenant is not set: set bootstrap.tenant_subdomain or HALVERN_BROKER_TENANT_SUBDOMAIN");
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = tenant.find('.', start);
    const std::string_view label =
        std::string_view(tenant).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // An empty label also catches a leading, doubled or trailing dot: "acme." leaves start at 5,
    // the text's size, where substr still gives an empty view.
    if (label.empty() || label.size() > kMaxLabel) {
      return util::Fail("the tenant must be a host name label of 1 to 63 characters");
    }
    if (label.front() == '-' || label.back() == '-')
      return util::Fail("the tenant must not begin or end with '-'");
    for (const char c : label) {
      // isalnum is undefined for negative values, hence the cast.
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-') {
        return util::Fail(
            "the tenant may hold only letters, digits and '-' (it is the first part of a host name)");
      }
    }
    if (dot == std::string::npos) return {};
    start = dot + 1;
  }
}

}  // namespace halvern::config
