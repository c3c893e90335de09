#pragma once

#include <filesystem>
#include <string>

#include "kit/files.h"

namespace halvern::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

using devkit::ReadFile;
using devkit::WriteFile;

}  // namespace halvern::testing
