#pragma once

namespace halvern::logging {

// Whether a non-ASCII code point prints as a visible character: false for C1 controls, the
// Unicode spaces other than the ASCII space, format characters, line and paragraph separators,
// private use areas and non-characters.
bool IsPrintableRune(char32_t r);

}  // namespace halvern::logging
