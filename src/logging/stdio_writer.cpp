#include "logging/stdio_writer.h"

#include <cerrno>
#include <system_error>

namespace halvern::logging {
namespace {

class StdioWriter : public Writer {
 public:
  explicit StdioWriter(std::FILE* stream) : stream_(stream) {}

  WriteResult Write(std::string_view data) override {
    errno = 0;
    const std::size_t n = std::fwrite(data.data(), 1, data.size(), stream_);
    const bool flushed = std::fflush(stream_) == 0;
    if (n == data.size() && flushed) return {n, {}};
    const int err = errno;
    std::clearerr(stream_);
    // Not strerror: records are written from many threads and it shares one buffer between them.
    return {n, util::Fail("write: " + (err != 0 ? std::generic_category().message(err) : "short write"))};
  }

 private:
  std::FILE* stream_;
};

}  // namespace

std::shared_ptr<Writer> NewStdioWriter(std::FILE* stream) { return std::make_shared<StdioWriter>(stream); }

}  // namespace halvern::logging
