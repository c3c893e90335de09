/*
 * POSIX implementation of the temporary file that a download is written to. CreateTempFile opens
 * it under a unique name and the returned object owns the descriptor until Close or destruction.
 */
#include "script/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace halvern::script {
namespace {

class PosixTempFile : public TempFile {
 public:
  PosixTempFile(std::string path, int fd) : TempFile(std::move(path)), fd_(fd) {}
  ~PosixTempFile() override { Close(); }

  util::Status Write(std::string_view chunk) override {
    while (!chunk.empty()) {
      ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      // A signal that interrupts the call before any byte is written is no failure, so the same
      // chunk is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return util::Fail(std::generic_category().message(errno));
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

util::Result<std::unique_ptr<TempFile>> CreateTempFile(const std::string& destination) {
  std::string pattern = destination + ".part-XXXXXX";
  // mkostemp replaces the six X characters inside pattern, which afterwards holds the real path.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return util::Fail(std::generic_category().message(errno));
  return std::make_unique<PosixTempFile>(std::move(pattern), fd);
}

}  // namespace halvern::script
