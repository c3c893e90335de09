#include "platform/executable_path.h"

#include <windows.h>

#include <string>

namespace halvern::platform {

util::Result<std::filesystem::path> ExecutablePath() {
  // Long paths exceed MAX_PATH; grow the buffer until the name fits (at most 32767 characters).
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      return util::Fail("GetModuleFileNameW failed with error " + std::to_string(GetLastError()));
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return util::Fail("executable path is longer than 32767 characters");
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace halvern::platform
