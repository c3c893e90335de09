/*
 * Reads one code point: the lead byte fixes the sequence length, its payload bits and the smallest
 * value that length may carry, then each continuation byte adds six bits.
 */
#include "util/utf8.h"

namespace halvern::util {

char32_t DecodeUTF8(std::string_view text, std::size_t& length) {
  length = 1;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return b0;
  std::size_t need = 0;
  char32_t r = 0;
  char32_t min = 0;
  // C0 and C1 are left out because they could start only overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalidRune;
  }
  if (text.size() <= need) return kInvalidRune;
  for (std::size_t i = 1; i <= need; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return kInvalidRune;
    r = (r << 6) | (byte(i) & 0x3F);
  }
  // E0 80 80 gets through the loop with r = 0, below its min of 0x800, and is refused here as
  // overlong.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kInvalidRune;
  length = need + 1;
  return r;
}

}  // namespace halvern::util
