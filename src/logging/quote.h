#pragma once

#include <string>
#include <string_view>

namespace halvern::logging {

// True when a text value must be double-quoted in the text format: it is empty or holds a space,
// "=", a double quote, a control character, a non-printable character or invalid UTF-8.
// A backslash alone does not count, so Windows paths stay bare.
bool NeedsQuoting(std::string_view text);

// Appends text as a double-quoted string with backslash escapes (\n, \t, \", \\, \x1b, \u00a0,
// ...). Printable UTF-8 is kept as it is; each byte of invalid UTF-8 becomes \xNN.
void AppendQuoted(std::string& out, std::string_view text);
std::string Quoted(std::string_view text);

}  // namespace halvern::logging
