/*
 * Encodes and decodes standard Base64 with padding. Both directions work on groups of three bytes
 * and four characters, joined in a 24-bit value. Decoding is strict: line breaks, blanks and
 * missing padding are errors that carry a byte offset.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>

namespace halvern::util {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::int8_t kInvalid = -1;

// Inverts the alphabet at compile time. With an entry for all 256 byte values, a lookup by
// unsigned char needs no range check.
constexpr std::array<std::int8_t, 256> makeTable() {
  std::array<std::int8_t, 256> t{};
  t.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}
constexpr auto kTable = makeTable();

Error badByte(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = static_cast<unsigned char>(data[i]) << 16 |
                            static_cast<unsigned char>(data[i + 1]) << 8 |
                            static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // One left-over byte gives two characters and two bytes give three, with "=" filling the
    // group. "M" (0x4D) splits into 19 and 16 and becomes "TQ==".
    std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    if (i + 4 > text.size()) {
      // A trailing group of 2 or 3 characters is missing its padding.
      for (std::size_t j = i; j < text.size(); ++j) {
        if (kTable[static_cast<unsigned char>(text[j])] == kInvalid) return std::unexpected(badByte(j));
      }
      // With only valid characters the offset is the end of the text, so "TQ" reports byte 2.
      return std::unexpected(badByte(text.size()));
    }
    // Padding may fill the last one or two places of the final group only.
    int pad = 0;
    if (i + 4 == text.size() && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (std::size_t j = i; j < i + 4; ++j) {
      std::int8_t d = 0;
      // Padding places add zero bits. An "=" anywhere else is looked up like other characters and
      // rejected, as it is not in the alphabet.
      if (j < i + 4 - pad) {
        d = kTable[static_cast<unsigned char>(text[j])];
        if (d == kInvalid) return std::unexpected(badByte(j));
      }
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    out += static_cast<char>(v >> 16 & 0xff);
    // Each padding character drops one output byte: "TQ==" gives 0x4D0000 with pad 2, so only 0x4D
    // is written.
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace halvern::util
