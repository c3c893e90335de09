#include "logging/utf8.h"

namespace halvern::logging {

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
