/*
 * Draws 16 bytes from OpenSSL's generator and renders them as a UUID, passing on the generator's
 * reason when it fails.
 */
#include "app/uuid.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

namespace halvern::app {

std::string FormatUUIDv4(std::array<std::uint8_t, 16> b) {
  // The masks keep the random low bits: 0xFF becomes 0x4F here and 0xBF in b[8], so the fourth
  // group starts with 8, 9, a or b.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

util::Result<std::string> GenerateUUID() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return util::Fail(fmt::format("read random bytes: {}", reason));
  }
  return FormatUUIDv4(bytes);
}

}  // namespace halvern::app
