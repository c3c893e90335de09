/*
 * Makes and removes the tests' scratch directories, and reads and writes whole files byte for
 * byte.
 */
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace halvern::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "halvern-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so path_ can only be set afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports file system errors without throwing, which a destructor
  // must not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& path, const std::string& text, int mode) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out << text;
  }
  // A negative mode leaves the permissions alone.
  if (mode >= 0) ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace halvern::testing
