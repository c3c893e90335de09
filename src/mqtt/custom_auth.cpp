/*
 * Builds the MQTT user name for a custom authorizer and makes random tokens.
 * BuildAWSIoTCustomAuthUsername escapes each value with QueryEscape, except the signature, which
 * goes through EnsureURLEncoded.
 */
#include "mqtt/custom_auth.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cctype>
#include <vector>

#include "util/base64.h"

namespace halvern::mqtt {

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    // A plain char may be negative, which std::isalnum does not accept and which would make b >> 4
    // a bad index. As unsigned, byte 0xC3 gives "%C3".
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    }
  }
  return out;
}

std::string EnsureURLEncoded(std::string_view s) {
  // Escaping twice would turn "%2B" into "%252B". A raw "a+b=" holds no "%" and becomes
  // "a%2Bb%3D".
  if (s.find('%') != std::string_view::npos) return std::string(s);
  return QueryEscape(s);
}

std::string BuildAWSIoTCustomAuthUsername(std::string_view username, std::string_view authorizerName,
                                          std::string_view tokenKeyName, std::string_view token,
                                          std::string_view signature) {
  std::vector<std::string> parts;
  if (!authorizerName.empty()) parts.push_back("x-amz-customauthorizer-name=" + QueryEscape(authorizerName));
  if (!tokenKeyName.empty() && !token.empty())
    parts.push_back(QueryEscape(tokenKeyName) + "=" + QueryEscape(token));
  if (!signature.empty()) parts.push_back("x-amz-customauthorizer-signature=" + EnsureURLEncoded(signature));
  if (parts.empty()) return std::string(username);

  std::string out(username);
  // A user name that already has a query is extended, so "u?a=1" continues with "&" and "u" with
  // "?". The user name itself is not escaped.
  out += username.find('?') != std::string_view::npos ? '&' : '?';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '&';
    out += parts[i];
  }
  return out;
}

util::Result<std::string> RandomBase64(std::size_t n) {
  std::string bytes(n, '\0');
  // RAND_bytes returns 1 on success only. For n = 0 it is skipped and the result encodes no bytes.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return util::Fail(std::string("read random bytes: ") + reason);
  }
  return util::Base64Encode(bytes);
}

}  // namespace halvern::mqtt
