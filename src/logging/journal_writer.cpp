/*
 * Prefixes finished log lines with a syslog priority and detects whether standard output is the
 * systemd journal. On each Write the level name is found in the line itself, mapped to a prefix,
 * and the prefixed copy goes to the inner writer, whose result is translated back to the caller's
 * byte count.
 */
#include "logging/journal_writer.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

namespace halvern::logging {
namespace {

// The line's level name, as the text or the JSON format wrote it; empty when none is found.
std::string_view levelOf(std::string_view line) {
  // The value runs from the end of the key to the next space or quote, or to the end of the line:
  // " level=WARN msg=x" gives WARN.
  for (const std::string_view key : {std::string_view(" level="), std::string_view("\"level\":\"")}) {
    const auto at = line.find(key);
    if (at == std::string_view::npos) continue;
    const auto start = at + key.size();
    const auto end = line.find_first_of(" \"", start);
    return line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  }
  return {};
}

// Levels between the named ones (INFO+2, WARN-1) take the priority of the name they start with.
std::string_view priorityOf(std::string_view level) {
  if (level.starts_with("ERROR")) return "<3>";
  if (level.starts_with("WARN")) return "<4>";
  if (level.starts_with("DEBUG")) return "<7>";
  // INFO lands here, and so does a line in which no level was found.
  return "<6>";
}

class JournalPriorityWriter : public Writer {
 public:
  explicit JournalPriorityWriter(std::shared_ptr<Writer> inner) : inner_(std::move(inner)) {}

  WriteResult Write(std::string_view data) override {
    const std::string_view prefix = priorityOf(levelOf(data));
    // Joined into one buffer so that the inner writer gets prefix and record in a single Write;
    // two calls could be taken for two records.
    std::string line;
    line.reserve(prefix.size() + data.size());
    line.append(prefix).append(data);
    // The status passes through unchanged. With a 3-byte prefix, 103 bytes written count as 100,
    // and 2 bytes count as 0 instead of wrapping around.
    WriteResult result = inner_->Write(line);
    // The caller counts its own bytes.
    result.written = result.written > prefix.size() ? result.written - prefix.size() : 0;
    return result;
  }

 private:
  std::shared_ptr<Writer> inner_;
};

}  // namespace

bool StdoutIsJournal() {
#ifdef _WIN32
  return false;
#else
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr || *stream == '\0') return false;
  const std::string_view text(stream);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  const auto parsedDevice = std::from_chars(text.data(), text.data() + colon, device);
  const auto parsedInode = std::from_chars(text.data() + colon + 1, text.data() + text.size(), inode);
  if (parsedDevice.ec != std::errc() || parsedInode.ec != std::errc()) return false;
  struct stat out {};
  // Child processes inherit the variable even when their output is redirected, so its presence
  // proves nothing until descriptor 1 is compared with it.
  if (::fstat(1, &out) != 0) return false;
  return static_cast<unsigned long long>(out.st_dev) == device &&
         static_cast<unsigned long long>(out.st_ino) == inode;
#endif
}

std::shared_ptr<Writer> NewJournalPriorityWriter(std::shared_ptr<Writer> inner) {
  return std::make_shared<JournalPriorityWriter>(std::move(inner));
}

}  // namespace halvern::logging
