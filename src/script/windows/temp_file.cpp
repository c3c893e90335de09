/*
 * Windows implementation of the temporary file that a download is written to. CreateTempFile draws
 * random names until one is free, and the returned object owns the handle. The file is opened
 * without sharing, so it must be closed before it can be renamed, deleted or opened again.
 */
#include "script/temp_file.h"

#include <windows.h>

#include <random>
#include <system_error>

#include "util/utf8_path.h"

namespace halvern::script {
namespace {

std::string lastError() { return std::system_category().message(static_cast<int>(GetLastError())); }

class WindowsTempFile : public TempFile {
 public:
  WindowsTempFile(std::string path, HANDLE handle) : TempFile(std::move(path)), handle_(handle) {}
  ~WindowsTempFile() override { Close(); }

  util::Status Write(std::string_view chunk) override {
    while (!chunk.empty()) {
      DWORD written = 0;
      // WriteFile takes a 32-bit size, so large chunks are split: 0x18000000 bytes are offered as
      // 0x10000000 first and the remainder in later rounds.
      DWORD size = chunk.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(chunk.size());
      if (!WriteFile(handle_, chunk.data(), size, &written, nullptr)) return util::Fail(lastError());
      chunk.remove_prefix(written);
    }
    return {};
  }

  void Close() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    // The reset lets the destructor call Close again without closing a handle twice.
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

}  // namespace

util::Result<std::unique_ptr<TempFile>> CreateTempFile(const std::string& destination) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = destination + std::string(kPartialMarker);
    // The subtraction leaves out the terminating null, giving 62 characters to choose from. They
    // must stay letters and digits, or RemovePartialDownloads would not recognise the name.
    for (std::size_t i = 0; i < kPartialUniqueChars; ++i) path += kChars[random() % (sizeof kChars - 1)];
    // Not inheritable (no security attributes asking for it); fails if the name is taken.
    HANDLE handle = CreateFileW(util::FromUtf8(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return std::make_unique<WindowsTempFile>(std::move(path), handle);
    // Only a name collision is worth another draw; other errors would recur and are returned at
    // once.
    if (GetLastError() != ERROR_FILE_EXISTS) return util::Fail(lastError());
  }
  return util::Fail("no unique temporary file name");
}

}  // namespace halvern::script
