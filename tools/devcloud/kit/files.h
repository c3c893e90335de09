#pragma once

#include <filesystem>
#include <string>

namespace halvern::devkit {

// Writes text to a file, creating parent directories; mode is applied when given (e.g. 0755).
void WriteFile(const std::filesystem::path& path, const std::string& text, int mode = -1);
// Writes a sibling file and renames it over path, so that a reader never sees half of it.
void ReplaceFile(const std::filesystem::path& path, const std::string& text, int mode = -1);
// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace halvern::devkit
