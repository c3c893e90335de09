#pragma once

#include <string>
#include <string_view>

namespace halvern::config {

// The version text this build reports: logged at start and sent in the bootstrap request.
const std::string& BrokerVersion();

// The cloud service's domain, fixed at build time.
const std::string& ServiceDomain();

// The operating system and processor this build is for, as "linux/amd64" or "windows/arm64".
std::string Platform();

// The version for a built-in text: the text itself, or the development version when it is empty.
std::string ResolveBrokerVersion(std::string_view built);

}  // namespace halvern::config
