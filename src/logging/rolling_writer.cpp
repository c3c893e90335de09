#include "logging/rolling_writer.h"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "logging/local_time.h"
#include "util/utf8_path.h"

namespace halvern::logging {
namespace fs = std::filesystem;
namespace {

constexpr std::int64_t kBytesPerMB = 1048576;

std::string archiveDirFor(const std::string& path) {
  return util::ToUtf8(util::FromUtf8(path).parent_path() / "archive");
}

}  // namespace

rollingWriter::rollingWriter(std::string path, int maxSizeMB, int maxAgeDays, std::int64_t totalSizeCap,
                             std::function<time_point()> now)
    : filename(std::move(path)),
      archiveDir(archiveDirFor(filename)),
      maxSizeBytes(static_cast<std::int64_t>(maxSizeMB) * kBytesPerMB),
      maxAgeDays(maxAgeDays),
      totalSizeCap(totalSizeCap),
      now(std::move(now)) {
  const std::string last = util::ToUtf8(util::FromUtf8(filename).filename());
  const auto dot = last.rfind('.');
  base = dot == std::string::npos ? last : last.substr(0, dot);
  ext = dot == std::string::npos ? std::string() : last.substr(dot);
}

WriteResult rollingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu);
  if (!file.IsOpen()) {
    if (auto opened = openActive(); !opened) return {0, opened};
  }
  const time_point current = now();
  const std::string today = LocalDate(current);
  const auto length = static_cast<std::int64_t>(data.size());
  const bool rollDue = size > 0 && (openedDate != today || size + length > maxSizeBytes);
  if (rollDue && current >= nextRoll) {
    nextRoll = rollover() ? time_point{} : current + kRollRetryPause;
  }
  if (size == 0 && openedDate != today) openedDate = today;
  if (!file.IsOpen()) {
    if (auto opened = openActive(); !opened) return {0, opened};
  }
  std::size_t written = 0;
  auto status = file.Write(data, written);
  size += static_cast<std::int64_t>(written);
  return {written, std::move(status)};
}

util::Status rollingWriter::Close() {
  std::lock_guard lock(mu);
  return file.Close();
}

util::Status rollingWriter::openActive() {
  std::error_code ec;
  if (const auto dir = util::FromUtf8(filename).parent_path(); !dir.empty()) {
    // A failure here shows up as the open's error.
    fs::create_directories(dir, ec);
  }
  if (auto status = file.Open(filename); !status) return status;
  auto info = file.Stat();
  if (!info) {
    (void)file.Close();
    return std::unexpected(info.error());
  }
  size = info->size;
  if (size == 0) {
    openedDate = LocalDate(now());
  } else if (openedDate.empty()) {
    openedDate = LocalDate(info->modified);
  }
  return {};
}

util::Status rollingWriter::rollover() {
  (void)file.Close();
  std::error_code ec;
  fs::create_directories(util::FromUtf8(archiveDir), ec);
  if (ec || !fs::is_directory(util::FromUtf8(archiveDir))) {
    (void)openActive();
    return util::Fail("create archive directory " + archiveDir + ": " +
                      (ec ? ec.message() : std::string("not a directory")));
  }
  const std::string destination = archivePath(openedDate);
  fs::rename(util::FromUtf8(filename), util::FromUtf8(destination), ec);
  if (ec) {
    (void)openActive();
    return util::Fail("rename " + filename + " to " + destination + ": " + ec.message());
  }
  if (auto opened = openActive(); !opened) return opened;
  prune();
  return {};
}

std::string rollingWriter::archivePath(const std::string& date) const {
  std::int64_t index = 0;
  if (const auto wanted = ParseDate(date)) {
    for (const auto& found : listArchives()) {
      if (found.date == *wanted && found.index >= index &&
          found.index < std::numeric_limits<std::int64_t>::max()) {
        index = found.index + 1;
      }
    }
  }
  return util::ToUtf8(util::FromUtf8(archiveDir) / util::FromUtf8(ArchiveFileName(base, date, index, ext)));
}

std::optional<ArchiveName> rollingWriter::parseArchiveName(const std::string& name) const {
  return ParseArchiveName(name, base, ext);
}

// Every regular entry of archiveDir named as one of this log's archives; none when the directory
// cannot be listed. Entries whose size cannot be read are left out.
std::vector<rollingWriter::archive> rollingWriter::listArchives() const {
  std::vector<archive> found;
  std::error_code ec;
  fs::directory_iterator it(util::FromUtf8(archiveDir), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entryError;
    if (it->is_directory(entryError)) continue;
    const std::string name = util::ToUtf8(it->path().filename());
    const auto parsed = parseArchiveName(name);
    if (!parsed) continue;
    const auto bytes = it->file_size(entryError);
    if (entryError) continue;
    found.push_back(
        {util::ToUtf8(it->path()), parsed->date, parsed->index, static_cast<std::int64_t>(bytes)});
  }
  return found;
}

void rollingWriter::prune() {
  auto archives = listArchives();
  std::sort(archives.begin(), archives.end(), [](const archive& a, const archive& b) {
    if (a.date != b.date) return a.date < b.date;
    return a.index < b.index;
  });
  // Whole days, so that an archive dated exactly on the cutoff day stays.
  const std::chrono::sys_days cutoff =
      std::chrono::sys_days{LocalYearMonthDay(now())} - std::chrono::days{maxAgeDays};
  std::vector<archive> kept;
  std::int64_t total = 0;
  std::error_code ec;
  for (auto& a : archives) {
    if (std::chrono::sys_days{a.date} < cutoff) {
      fs::remove(util::FromUtf8(a.path), ec);  // a failed deletion still counts as removed
      continue;
    }
    total += a.size;
    kept.push_back(std::move(a));
  }
  for (auto it = kept.begin(); it != kept.end() && total > totalSizeCap; ++it) {
    fs::remove(util::FromUtf8(it->path), ec);
    total -= it->size;
  }
}

std::shared_ptr<rollingWriter> newRollingWriter(const std::string& path, int maxSizeMB, int maxAgeDays,
                                                std::int64_t totalSizeCap, const util::Clock& clock) {
  return std::make_shared<rollingWriter>(path, maxSizeMB, maxAgeDays, totalSizeCap,
                                         [&clock] { return clock.WallNow(); });
}

}  // namespace halvern::logging
