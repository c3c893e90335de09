/*
 * Converts between packet bytes and spaced hex text, so tests can write wire data as readable
 * literals.
 */
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "mqtt5/codec.h"

namespace halvern::mqtt5::testing {

// "10 1A 00" -> bytes; spaces are ignored.
inline Bytes Hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    // Letters count up from A = 10 in either case, so "1a" becomes 1 * 16 + 10 = 26.
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
    // A negative high means no first digit is waiting.
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string ToHex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace halvern::mqtt5::testing
