#include "logging/utf8.h"

namespace halvern::logging {

char32_t DecodeUTF8(std::string_view text, std::size_t& length) {
  length = 1;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return b0;
  std::size_t need = 0;
  char32_t r = 0;
  char32_t min = 0;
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
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kInvalidRune;
  length = need + 1;
  return r;
}

bool IsPrintableRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0)) return false;  // controls, DEL, C1, no-break space
  switch (r) {
    case 0xAD:    // soft hyphen
    case 0x1680:  // ogham space
    case 0x180E:  // Mongolian vowel separator
    case 0x202F:  // narrow no-break space
    case 0x205F:  // medium mathematical space
    case 0x3000:  // ideographic space
    case 0xFEFF:  // byte order mark
      return false;
    default:
      break;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero-width and direction marks
  if (r >= 0x2028 && r <= 0x202E) return false;  // line/paragraph separators, embeddings
  if (r >= 0x2060 && r <= 0x206F) return false;  // invisible operators, deprecated formats
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;  // non-characters
  if ((r & 0xFFFE) == 0xFFFE) return false;      // U+xxFFFE and U+xxFFFF
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;  // interlinear annotations
  if (r >= 0xF0000) return false;                // supplementary private use
  return true;
}

}  // namespace halvern::logging
