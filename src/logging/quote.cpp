/*
 * Decides whether a text value can stand bare in a log line, and writes the quoted form when it
 * cannot. Both scans walk the bytes the same way: ASCII is judged byte by byte, and a byte from
 * 0x80 up starts a decode whose length moves the index. Neither function calls the other, so
 * callers ask NeedsQuoting first or quote regardless.
 */
#include "logging/quote.h"

#include <fmt/format.h>

#include <iterator>

#include "logging/utf8.h"
#include "util/utf8.h"

namespace halvern::logging {

bool NeedsQuoting(std::string_view text) {
  if (text.empty()) return true;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      // The 0x20 bound takes in the space as well as the control characters, since a bare space
      // would end the value.
      if (b <= 0x20 || b == 0x7F || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    std::size_t length = 0;
    const char32_t r = util::DecodeUTF8(text.substr(i), length);
    if (r == util::kInvalidRune || !IsPrintableRune(r)) return true;
    i += length;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (b < 0x20 || b == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    std::size_t length = 0;
    const char32_t r = util::DecodeUTF8(text.substr(i), length);
    // Only b is written here, yet the index moves by length, so the decoder must report 1 for
    // invalid input: 0 would loop forever and more would drop bytes.
    if (r == util::kInvalidRune) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
    } else if (!IsPrintableRune(r)) {
      // Four hex digits end at 0xFFFF; a non-printable U+E0001 becomes \U000e0001.
      if (r > 0xFFFF) {
        fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<std::uint32_t>(r));
      } else {
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<std::uint32_t>(r));
      }
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out += '"';
}

std::string Quoted(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

}  // namespace halvern::logging
