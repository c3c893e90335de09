#pragma once

#include <cstddef>
#include <string_view>

namespace halvern::util {

// Decodes the UTF-8 sequence at the start of text (which must not be empty). Returns its code
// point and sets length to the bytes it uses; an invalid or truncated sequence (overlong,
// surrogate, above U+10FFFF) gives kInvalidRune with length 1.
char32_t DecodeUTF8(std::string_view text, std::size_t& length);
inline constexpr char32_t kInvalidRune = static_cast<char32_t>(-1);

}  // namespace halvern::util
