/*
 * Supplies what the Windows tests need around a process: a temporary directory, files with exact
 * bytes, the folder of the running executable, and environment variables changed for a scope.
 * TestDir and ScopedEnv undo their effect in their destructors, so a test that returns early still
 * cleans up. ScopedEnv changes the environment of the whole process, which children started
 * meanwhile inherit by default.
 */
#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/windows/win_text.h"

// Small fixtures for the tests that run as Windows programs.
namespace halvern::testing {

// A fresh directory under the temporary folder, removed with everything in it at the end.
class TestDir {
 public:
  TestDir() {
    // The process ID separates test programs running side by side, the counter the directories of
    // one program: process 4120 makes halvern-test-4120-1, then halvern-test-4120-2.
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("halvern-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(path_);
  }
  ~TestDir() {
    // The overload with an error code does not throw for a file that cannot be deleted, such as
    // one still open in another process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void WriteText(const std::filesystem::path& path, std::string_view text) {
  // Text mode would turn the "\r\n" of a batch file into "\r\r\n". The temporary stream is closed
  // at the end of the statement, so the file is complete on return.
  std::ofstream(path, std::ios::binary) << text;
}

inline std::filesystem::path ExecutableDir() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(self).parent_path();
}

inline std::string GetEnv(const std::string& name) {
  // 32767 characters is the system's limit for a value. An unset variable gives n = 0 and so an
  // empty string.
  std::wstring value(32767, L'\0');
  DWORD n = GetEnvironmentVariableW(platform::win::Widen(name).c_str(), value.data(),
                                    static_cast<DWORD>(value.size()));
  value.resize(n);
  return platform::win::Narrow(value);
}

// Sets a variable of the process environment for the scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    const std::wstring wide = platform::win::Widen(name_);
    // The size asked for here counts the terminating null, so a variable set to "" gives 1 and
    // only an unset one 0.
    if (GetEnvironmentVariableW(wide.c_str(), nullptr, 0) > 0) old_ = GetEnv(name_);
    SetEnvironmentVariableW(wide.c_str(), platform::win::Widen(value).c_str());
  }
  ~ScopedEnv() {
    const std::wstring wide = platform::win::Widen(name_);
    // A null value deletes the variable, which restores one that was unset before.
    SetEnvironmentVariableW(wide.c_str(), old_ ? platform::win::Widen(*old_).c_str() : nullptr);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace halvern::testing
