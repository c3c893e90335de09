#include "crypto/pem.h"

#include <optional>
#include <string>

#include "crypto/openssl_error.h"
#include "util/base64.h"

namespace halvern::crypto {
namespace {

struct PemBlock {
  std::string type;
  std::string_view body;
};

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The next "-----BEGIN T-----" ... "-----END T-----" block at the start of a line; text before it
// and blocks without a matching end are skipped. Advances rest past the block.
std::optional<PemBlock> nextBlock(std::string_view& rest) {
  std::size_t from = 0;
  while (true) {
    const auto begin = rest.find(kBegin, from);
    if (begin == std::string_view::npos) return std::nullopt;
    from = begin + kBegin.size();
    if (begin != 0 && rest[begin - 1] != '\n') continue;
    const auto typeEnd = rest.find(kDashes, from);
    const auto lineEnd = rest.find('\n', from);
    if (typeEnd == std::string_view::npos || typeEnd > lineEnd) continue;
    const std::string type(rest.substr(from, typeEnd - from));
    const std::string endLine = std::string(kEnd) + type + std::string(kDashes);
    const auto bodyStart = typeEnd + kDashes.size();
    const auto end = rest.find(endLine, bodyStart);
    if (end == std::string_view::npos) continue;
    PemBlock block{type, rest.substr(bodyStart, end - bodyStart)};
    rest.remove_prefix(end + endLine.size());
    return block;
  }
}

util::Result<X509Ptr> parseCertificate(std::string_view body) {
  std::string b64;
  for (const char c : body) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') b64 += c;
  }
  auto der = util::Base64Decode(b64);
  if (!der) return util::Wrap("decode base64", der.error());
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  const auto* end = p + der->size();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  if (!cert) return util::Fail(OpenSSLError());
  if (p != end) return util::Fail("trailing data");
  return cert;
}

}  // namespace

util::Result<std::vector<X509Ptr>> ParsePEMCertificates(std::string_view pem) {
  std::vector<X509Ptr> certs;
  while (auto block = nextBlock(pem)) {
    if (block->type != "CERTIFICATE") continue;
    auto cert = parseCertificate(block->body);
    if (!cert) return util::Wrap("parse certificate", cert.error());
    certs.push_back(std::move(*cert));
  }
  if (certs.empty()) return util::Fail("no certificates found in PEM data");
  return certs;
}

}  // namespace halvern::crypto
