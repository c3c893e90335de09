#pragma once

#include <string>

#include "util/error.h"

namespace halvern::crypto {

// The oldest entry of this thread's OpenSSL error queue as an error value (or fallback when the
// queue is empty). The queue is cleared so that no stale entry reaches a later call.
util::Error OpenSSLError(const std::string& fallback = "unknown OpenSSL error");

}  // namespace halvern::crypto
