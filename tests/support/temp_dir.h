#pragma once

#include <filesystem>
#include <string>

namespace halvern::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes text to a file, creating parent directories; mode is applied when given (e.g. 0755).
void WriteFile(const std::filesystem::path& path, const std::string& text, int mode = -1);
std::string ReadFile(const std::filesystem::path& path);

}  // namespace halvern::testing
