#pragma once

#include <cstddef>
#include <string_view>

namespace halvern::logging {

// Decodes the UTF-8 sequence at the start of text. Returns its code point and sets length to the
// bytes it uses; an invalid or truncated sequence (overlong, surrogate, above U+10FFFF) gives -1
// with length 1.
char32_t DecodeUTF8(std::string_view text, std::size_t& length);
inline constexpr char32_t kInvalidRune = static_cast<char32_t>(-1);

// Whether a non-ASCII code point prints as a visible character: false for C1 controls, the
// Unicode spaces other than the ASCII space, format characters, line and paragraph separators,
// private use areas and non-characters.
bool IsPrintableRune(char32_t r);

}  // namespace halvern::logging
