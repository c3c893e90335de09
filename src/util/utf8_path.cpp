/*
 * Carries UTF-8 text to and from paths, file opening and the environment; on Windows the C calls
 * get UTF-16 from widen, elsewhere they take the bytes unchanged.
 */
#include "util/utf8_path.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace halvern::util {
namespace {

#ifdef _WIN32
std::wstring widen(std::string_view text) {
  // MultiByteToWideChar fails on a length of zero, so empty text never reaches it.
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}
#endif

}  // namespace

std::filesystem::path FromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string ToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
#ifdef _WIN32
  return _wfopen(widen(path).c_str(), widen(mode).c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

std::optional<std::string> GetEnv(const char* name) {
#ifdef _WIN32
  const std::wstring wideName = widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    // An empty value also returns 0, so the last error is cleared first; a stale
    // ERROR_ENVVAR_NOT_FOUND would make a set variable look unset.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success n leaves out the terminator; when the buffer is too small it counts it. A value
    // of 300 characters first gives 301, the buffer grows to 301, and the next call gives 300,
    // which fits.
    if (n < value.size()) {
      value.resize(n);
      return ToUtf8(std::filesystem::path(value));
    }
    value.resize(n);
  }
#else
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

}  // namespace halvern::util
