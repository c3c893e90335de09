/*
 * Seals text with AES-256-GCM under one key and opens it again. Encrypt and Decrypt both get a
 * keyed context from newCipher, give it the nonce, push the data through update, and then finish
 * with the tag: Encrypt appends it, Decrypt has it checked. The two factories build the Securer
 * from random bytes or from Base64 text. Calls share only the fetched cipher and the key, which no
 * method changes after construction.
 */
#include "crypto/securer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "crypto/openssl_error.h"
#include "util/base64.h"

namespace halvern::crypto {
namespace {

// Lets unique_ptr free the context on every return path, the early error returns included.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP lengths are ints; longer inputs go through in slices.
constexpr std::size_t kMaxSlice = 1 << 30;

// Fetched once: EVP_aes_256_gcm() makes every set-up look the implementation up again. Kept for
// the life of the process, on purpose never freed, since a thread may still seal at exit.
const EVP_CIPHER* gcmCipher() {
  // C++ initialises a function-local static once, even when several threads arrive together, so no
  // lock is needed here.
  static const EVP_CIPHER* const kCipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return kCipher;
}

util::Result<CipherCtx> newCipher(const Securer::Key& key, bool encrypt) {
  const EVP_CIPHER* cipher = gcmCipher();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // Set-up goes in steps: the cipher first, then the nonce length, then the key. The later calls
  // pass a null cipher, which keeps the one chosen here. The nonce itself is left to Encrypt and
  // Decrypt.
  if (cipher == nullptr || !ctx ||
      EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) != 1) {
    return util::Wrap("create cipher", OpenSSLError());
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) {
    return util::Wrap("create GCM", OpenSSLError());
  }
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    return util::Wrap("create cipher", OpenSSLError());
  }
  return ctx;
}

// Runs data through the cipher into out, which has room for it.
bool update(EVP_CIPHER_CTX* ctx, const unsigned char* in, std::size_t n, unsigned char* out) {
  // An input of 2.5 GiB goes through as slices of 1, 1 and 0.5 GiB. An empty input skips the loop
  // and counts as success.
  while (n > 0) {
    const std::size_t slice = std::min(n, kMaxSlice);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(slice)) != 1) return false;
    in += slice;
    out += written;
    n -= slice;
  }
  return true;
}

// OPENSSL_cleanse is used because a plain memset of memory about to be released may be optimised
// away.
void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

}  // namespace

Securer::Securer(const Key& key, std::string b64Key) : key_(key), b64Key_(std::move(b64Key)) {}

Securer::~Securer() {
  OPENSSL_cleanse(key_.data(), key_.size());
  wipe(b64Key_);
}

util::Result<std::string> Securer::Encrypt(std::string_view plaintext) const {
  auto ctx = newCipher(key_, true);
  if (!ctx) return std::unexpected(ctx.error());

  // For a 5-byte plaintext this is 12 + 5 + 16 = 33 bytes: nonce at 0 to 11, ciphertext at 12 to
  // 16, tag from 17. Its Base64 text has 44 characters, as SealedSize(5) says.
  std::string sealed(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // Each call needs a new nonce: GCM loses its protection when one repeats under the same key.
  if (RAND_bytes(out, kNonceSize) != 1) return util::Wrap("generate IV", OpenSSLError());

  int finalLen = 0;
  // The tag exists only after the final step, so it is read last. In GCM that step writes no bytes
  // itself, which leaves the tag's place free.
  if (EVP_CipherInit_ex(ctx->get(), nullptr, nullptr, nullptr, out, 1) != 1 ||
      !update(ctx->get(), reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
              out + kNonceSize) ||
      EVP_CipherFinal_ex(ctx->get(), out + kNonceSize + plaintext.size(), &finalLen) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + kNonceSize + plaintext.size()) !=
          1) {
    wipe(sealed);
    return util::Wrap("encrypt", OpenSSLError());
  }
  std::string text = util::Base64Encode(sealed);
  return text;
}

util::Result<std::string> Securer::Decrypt(std::string_view sealedText) const {
  auto sealed = util::Base64Decode(sealedText);
  if (!sealed) return util::Wrap("decode base64", sealed.error());
  // Fewer than 12 bytes cannot hold a nonce and get their own message; 12 to 27 bytes are reported
  // below as a failed authentication.
  if (sealed->size() < kNonceSize) {
    return util::Fail("payload too short: " + std::to_string(sealed->size()) + " bytes");
  }
  auto ctx = newCipher(key_, false);
  if (!ctx) return std::unexpected(ctx.error());

  const util::Error authFailed("message authentication failed");
  // Keeps the subtraction for n from wrapping around. Exactly 28 bytes pass, with n = 0: a sealed
  // empty text.
  if (sealed->size() < kNonceSize + kTagSize) return util::Wrap("decrypt", authFailed);

  const auto* in = reinterpret_cast<const unsigned char*>(sealed->data());
  const std::size_t n = sealed->size() - kNonceSize - kTagSize;
  // The tag is set before any ciphertext is opened; the plaintext is handed out only once the
  // tag has been verified.
  std::string plain(n, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int finalLen = 0;
  // The final step compares the tags and fails on a mismatch, so ok is true only for an authentic
  // text.
  const bool ok = EVP_CipherInit_ex(ctx->get(), nullptr, nullptr, nullptr, in, 0) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                                      const_cast<unsigned char*>(in + kNonceSize + n)) == 1 &&
                  update(ctx->get(), in + kNonceSize, n, out) &&
                  EVP_CipherFinal_ex(ctx->get(), out + n, &finalLen) == 1;
  if (!ok) {
    // By now update may have written unverified plaintext here.
    wipe(plain);
    OpenSSLError();  // drop whatever the failed open left in the queue
    return util::Wrap("decrypt", authFailed);
  }
  return plain;
}

util::Result<SecurerPtr> NewSecurer() {
  Securer::Key key;
  if (RAND_bytes(key.data(), key.size()) != 1) return util::Wrap("generate AES key", OpenSSLError());
  std::string b64 =
      util::Base64Encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  auto securer = std::make_shared<const Securer>(key, std::move(b64));
  // The Securer holds its own copy, so the local one is cleared.
  OPENSSL_cleanse(key.data(), key.size());
  return securer;
}

util::Result<SecurerPtr> NewSecurerFromKey(std::string_view b64Key) {
  auto raw = util::Base64Decode(b64Key);
  if (!raw) return util::Wrap("decode base64 key", raw.error());
  // This check must come before the copy below, which writes into a fixed 32-byte array.
  if (raw->size() != kKeySize) {
    const std::size_t n = raw->size();
    wipe(*raw);
    return util::Fail("expected 32-byte key, got " + std::to_string(n));
  }
  Securer::Key key;
  std::copy(raw->begin(), raw->end(), key.begin());
  wipe(*raw);
  auto securer = std::make_shared<const Securer>(key, std::string(b64Key));
  OPENSSL_cleanse(key.data(), key.size());
  return securer;
}

}  // namespace halvern::crypto
