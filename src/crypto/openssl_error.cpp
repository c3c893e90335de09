#include "crypto/openssl_error.h"

#include <openssl/err.h>

namespace halvern::crypto {

util::Error OpenSSLError(const std::string& fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return util::Error(fallback);
  const char* lib = ERR_lib_error_string(code);
  const char* reason = ERR_reason_error_string(code);
  if (reason == nullptr) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return util::Error(buf);
  }
  return util::Error(lib != nullptr ? std::string(lib) + ": " + reason : std::string(reason));
}

}  // namespace halvern::crypto
