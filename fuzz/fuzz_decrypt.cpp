// Feeds arbitrary bytes to everything that opens outside input in the crypto folder: the payload
// cipher, key import, private key parsing and PEM certificate reading.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/pem.h"
#include "crypto/securer.h"
#include "crypto/signer.h"
#include "util/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto kSecurer =
      *halvern::crypto::NewSecurerFromKey("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      // Nothing but a genuine sealed text may open, and the fuzzer never has one.
      if (kSecurer->Decrypt(text)) __builtin_trap();
      break;
    }
    case 1:
      // Raw bytes, so the fuzzer reaches the cipher rather than the Base64 decoder.
      (void)kSecurer->Decrypt(halvern::util::Base64Encode(text));
      break;
    case 2:
      (void)halvern::crypto::NewSecurerFromKey(text);
      break;
    case 3:
      (void)halvern::crypto::ParseRSAPrivateKey(text);
      break;
    default:
      (void)halvern::crypto::ParsePEMCertificates(text);
      break;
  }
  return 0;
}
