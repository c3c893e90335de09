#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Paths and names in the broker are UTF-8 text. On Windows std::filesystem::path(std::string) and
// the narrow C calls (fopen, getenv, ...) read bytes in the ANSI code page, which garbles every
// letter beyond ASCII; these go through UTF-16 there and are the plain calls elsewhere.
namespace halvern::util {

// The path named by UTF-8 text, and its text back.
std::filesystem::path FromUtf8(std::string_view text);
std::string ToUtf8(const std::filesystem::path& path);

// std::fopen of a path given as UTF-8 text.
std::FILE* OpenFile(const std::string& path, const char* mode);

// The value of an environment variable as UTF-8; nothing when it is not set.
std::optional<std::string> GetEnv(const char* name);

}  // namespace halvern::util
