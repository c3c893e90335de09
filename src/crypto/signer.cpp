/*
 * Signs a token in one pass: parse the key, set up a digest-signing context, ask for the signature
 * size, sign, and encode the result.
 */
#include "crypto/signer.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <vector>

#include "crypto/openssl_error.h"
#include "util/base64.h"

namespace halvern::crypto {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

util::Result<std::string> SignToken(std::string_view token, std::string_view privateKey) {
  auto key = ParseRSAPrivateKey(privateKey);
  if (!key) return std::unexpected(key.error());

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  std::size_t len = 0;
  // The signing call with a null buffer only reports the largest signature size in len. The
  // padding is set before it.
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key->get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(token.data()),
                     token.size()) != 1) {
    return util::Wrap("sign token", OpenSSLError());
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(token.data()), token.size()) != 1) {
    return util::Wrap("sign token", OpenSSLError());
  }
  // The second call replaces len with the length actually written. A 2048-bit key gives 256 bytes,
  // hence 344 Base64 characters.
  sig.resize(len);
  return util::Base64Encode(sig);
}

}  // namespace halvern::crypto
