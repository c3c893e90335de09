#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace halvern::logging {

// A file opened for appending, write-only, created with mode 0644 when missing.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile() { (void)Close(); }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  util::Status Open(const std::string& path);
  bool IsOpen() const { return fd_ >= 0; }

  // Writes all of data unless an error stops it; returns the bytes written and that error.
  util::Status Write(std::string_view data, std::size_t& written);

  struct Info {
    std::int64_t size = 0;
    std::chrono::system_clock::time_point modified;
  };
  util::Result<Info> Stat() const;

  util::Status Close();

 private:
  int fd_ = -1;
};

}  // namespace halvern::logging
