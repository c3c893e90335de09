#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace halvern::crypto {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// The length of the sealed text of a plaintext of this many bytes, known without sealing it.
constexpr std::uint64_t SealedSize(std::uint64_t plaintextBytes) {
  return 4 * ((kNonceSize + plaintextBytes + kTagSize + 2) / 3);
}

// An immutable AES-256-GCM key holder. A sealed text is the Base64 of nonce, ciphertext and tag.
// Encrypt and Decrypt set the cipher up afresh on every call, so one Securer serves any number of
// threads. The key is wiped when the Securer is destroyed.
class Securer {
 public:
  using Key = std::array<unsigned char, kKeySize>;

  Securer(const Key& key, std::string b64Key);
  ~Securer();
  Securer(const Securer&) = delete;
  Securer& operator=(const Securer&) = delete;

  util::Result<std::string> Encrypt(std::string_view plaintext) const;
  // Never gives part of a plaintext that fails authentication.
  util::Result<std::string> Decrypt(std::string_view sealed) const;

  // The key as Base64 text: the encoding of a generated key, or the text it was made from.
  const std::string& B64SecretKey() const { return b64Key_; }

 private:
  Key key_;
  std::string b64Key_;
};

using SecurerPtr = std::shared_ptr<const Securer>;

// A Securer with a fresh random key.
util::Result<SecurerPtr> NewSecurer();
// A Securer for the Base64 text of a 32-byte key.
util::Result<SecurerPtr> NewSecurerFromKey(std::string_view b64Key);

}  // namespace halvern::crypto
