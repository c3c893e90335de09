/*
 * Small whole-file helpers: text is written directly or swapped in by a rename, and read back as
 * raw bytes.
 */
#include "kit/files.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace halvern::devkit {

void WriteFile(const std::filesystem::path& path, const std::string& text, int mode) {
  // A bare file name has no parent, and there is nothing to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  {
    // The inner scope closes the file, flushing it, before the mode is changed.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out << text;
  }
  if (mode >= 0) ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

void ReplaceFile(const std::filesystem::path& path, const std::string& text, int mode) {
  auto partial = path;
  partial += ".part";
  WriteFile(partial, text, mode);
  std::filesystem::rename(partial, path);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace halvern::devkit
