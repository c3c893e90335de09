#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace halvern::script {

// A new, uniquely named file beside a destination, written once and then handed over (renamed
// into place by the caller). The handle is not inherited by child processes: a running script
// whose file some other child still holds open for writing cannot be started (ETXTBSY).
class TempFile {
 public:
  virtual ~TempFile() = default;
  // Writes the whole chunk.
  virtual util::Status Write(std::string_view chunk) = 0;
  // Closes the handle; idempotent.
  virtual void Close() = 0;
  const std::string& Path() const { return path_; }

 protected:
  explicit TempFile(std::string path) : path_(std::move(path)) {}

 private:
  std::string path_;
};

// What a temporary file's name adds to its destination's: this text and as many letters or
// digits that make it unique.
inline constexpr std::string_view kPartialMarker = ".part-";
inline constexpr std::size_t kPartialUniqueChars = 6;

// Creates "<destination>.part-XXXXXX" with a fresh unique suffix, in the destination's directory.
util::Result<std::unique_ptr<TempFile>> CreateTempFile(const std::string& destination);

}  // namespace halvern::script
