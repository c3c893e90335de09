/*
 * Wraps a file descriptor for appending, on Windows and on POSIX systems. Open first closes a file
 * still held, so a failed Open leaves the object closed; Write and Stat then work on the new
 * descriptor until Close. A negative fd_ means that no file is open. Failures return the
 * operation's name with the system's text for errno. Nothing here locks, so threads that share an
 * object must take turns.
 */
#include "logging/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "util/utf8_path.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace halvern::logging {
namespace {

// strerror shares one buffer between threads; the category's text is the same, made safely.
util::Error osError(std::string op, int err) {
  return util::Error::Wrap(std::move(op), util::Error(std::generic_category().message(err)));
}

}  // namespace

util::Status AppendFile::Open(const std::string& path) {
  (void)Close();
#ifdef _WIN32
  // Binary mode keeps Windows from turning each "\n" into "\r\n", so the file holds exactly the
  // bytes passed in.
  const int fd = _wopen(util::FromUtf8(path).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY,
                        _S_IREAD | _S_IWRITE);
#else
  // O_CLOEXEC keeps the descriptor from leaking into programs this process starts.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
#endif
  if (fd < 0) return std::unexpected(osError("open " + path, errno));
  fd_ = fd;
  return {};
}

util::Status AppendFile::Write(std::string_view data, std::size_t& written) {
  written = 0;
  if (fd_ < 0) return util::Fail("write: file not open");
  while (written < data.size()) {
#ifdef _WIN32
    const int n = _write(fd_, data.data() + written, static_cast<unsigned>(data.size() - written));
#else
    const ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
#endif
    if (n < 0) {
      // A signal arrived before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(osError("write", errno));
    }
    // Without this check, a call that makes no progress would repeat forever.
    if (n == 0) return util::Fail("write: short write");
    // If 4 of 10 bytes went out, the next pass starts at offset 4 with 6 left.
    written += static_cast<std::size_t>(n);
  }
  return {};
}

util::Result<AppendFile::Info> AppendFile::Stat() const {
#ifdef _WIN32
  struct _stat64 st {};
  if (_fstat64(fd_, &st) != 0) return std::unexpected(osError("stat", errno));
  const auto modified = std::chrono::system_clock::from_time_t(st.st_mtime);
#else
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(osError("stat", errno));
  const auto modified =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
#endif
  return Info{static_cast<std::int64_t>(st.st_size), modified};
}

util::Status AppendFile::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before closing, so that a failed close is not repeated on a number that may by then
  // belong to another file.
  fd_ = -1;
#ifdef _WIN32
  if (_close(fd) != 0) return std::unexpected(osError("close", errno));
#else
  if (::close(fd) != 0) return std::unexpected(osError("close", errno));
#endif
  return {};
}

}  // namespace halvern::logging
