/*
 * Reads MQTT user names out of a mosquitto log and checks the signed token in them.
 * LoggedUsernames picks the names of one client from the log text, and CheckCustomAuthUsername
 * takes one such name apart: prefix, query parts, unescaping, Base64, then the RSA check in
 * verify. Each step returns a failure with its reason, and the first failure ends the check. The
 * functions share no state.
 */
#include "support/custom_authorizer.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <sstream>

namespace halvern::testing {
namespace {

constexpr const char* kSignatureKey = "x-amz-customauthorizer-signature";

// Takes both letter cases and gives -1 for anything that is no hex digit, which the caller tests
// before it combines two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes form-style escaping, where '+' stands for a space and a real plus is written %2B: 2 * 16
// + 11 = 43, the code of '+'. This matters for Base64 text, in which '+' is a valid character.
util::Result<std::string> queryUnescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must exist: "%2" has size 2, and 0 + 2 >= 2 fails it, while "%2B" has size 3
      // and passes.
      if (i + 2 >= s.size()) return util::Fail("truncated escape in " + s);
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return util::Fail("bad escape in " + s);
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

util::Result<std::string> decodeBase64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return util::Fail("signature is not padded Base64");
  std::string out(text.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return util::Fail("signature is not Base64");
  // EVP_DecodeBlock counts padding as decoded zero bytes. For "QQ==" it returns 3, and taking off
  // the two '=' leaves the one real byte, "A". Without this the signature would be too long to
  // verify.
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

util::Status verify(const std::string& token, const std::string& signature, const std::string& keyPem) {
  // The BIO reads straight from keyPem without copying it, so the text has to stay alive as long
  // as the BIO.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), &BIO_free);
  // The connection info carries the private key; it contains the public half, which is all that
  // verification uses.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return util::Fail("the signing key is not a PEM private key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
    return util::Fail("cannot set up verification");
  const int ok =
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(token.data()), token.size());
  // OpenSSL returns 1 only for a match; 0 is a mismatch and a negative value an error, so testing
  // for non-zero would accept errors.
  if (ok != 1) return util::Fail("the signature does not verify");
  return {};
}

}  // namespace

std::vector<std::string> LoggedUsernames(const std::string& mosquittoLog, const std::string& clientID) {
  // "New client connected from 127.0.0.1:40000 as <id> (p5, c0, k30, u'<user name>')."
  std::vector<std::string> out;
  std::istringstream lines(mosquittoLog);
  // The text on both sides of the id makes the match exact: a search for "c-1" does not find
  // "c-10".
  const std::string marker = " as " + clientID + " (";
  for (std::string line; std::getline(lines, line);) {
    if (line.find("New client connected") == std::string::npos || line.find(marker) == std::string::npos)
      continue;
    const auto start = line.find("u'");
    // Searched from the end, so a user name that itself contains "')" is kept whole.
    const auto end = line.rfind("')");
    if (start == std::string::npos || end == std::string::npos || end < start + 2) continue;
    out.push_back(line.substr(start + 2, end - start - 2));
  }
  return out;
}

util::Status CheckCustomAuthUsername(const std::string& username, const model::ConnectionInfo& info) {
  const std::string prefix = info.mqttCredentials.username + "?";
  if (username.rfind(prefix, 0) != 0) return util::Fail("user name does not start with " + prefix);
  std::string token;
  std::string signature;
  bool haveToken = false;
  bool haveSignature = false;
  // The query is split at '&' and '=' before anything is unescaped, so a %26 or %3D inside a value
  // stays part of that value.
  std::istringstream parts(username.substr(prefix.size()));
  for (std::string part; std::getline(parts, part, '&');) {
    const auto eq = part.find('=');
    if (eq == std::string::npos) return util::Fail("query part without '=': " + part);
    auto name = queryUnescape(part.substr(0, eq));
    auto value = queryUnescape(part.substr(eq + 1));
    if (!name || !value) return util::Fail("bad escaping in " + part);
    // If a name occurs twice, the last value counts. A name that is neither of the two known ones
    // fails the check below.
    if (*name == info.authTokenKeyName) {
      token = *value;
      haveToken = true;
    } else if (*name == kSignatureKey) {
      signature = *value;
      haveSignature = true;
    } else {
      return util::Fail("unexpected query part " + *name);
    }
  }
  if (!haveToken || token.empty()) return util::Fail("no token under " + info.authTokenKeyName);
  if (!haveSignature) return util::Fail("no signature");
  auto rawSignature = decodeBase64(signature);
  if (!rawSignature) return util::Fail(rawSignature.error());
  return verify(token, *rawSignature, info.authTokenSigningKey);
}

}  // namespace halvern::testing
