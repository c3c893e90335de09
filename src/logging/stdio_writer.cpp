#include "logging/stdio_writer.h"

#include <cerrno>
#include <cstring>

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
    return {n, util::Fail(std::string("write: ") + (err != 0 ? std::strerror(err) : "short write"))};
  }

 private:
  std::FILE* stream_;
};

}  // namespace

std::shared_ptr<Writer> NewStdioWriter(std::FILE* stream) { return std::make_shared<StdioWriter>(stream); }

}  // namespace halvern::logging
