/*
 * Appends records to one active log file and moves it aside as a dated archive when the day or the
 * size limit calls for it. Write drives everything: it opens the file on demand, lets rollover
 * close, rename and reopen it, and prune then trims the archive directory. The size, content date
 * and retry time it decides by are guarded by mu_; the private methods take no lock themselves and
 * count on the caller holding it.
 */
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

// A bare file name has an empty parent, which gives a relative "archive" directory.
std::string archiveDirFor(const std::string& path) {
  return util::ToUtf8(util::FromUtf8(path).parent_path() / "archive");
}

}  // namespace

RollingWriter::RollingWriter(std::string path, int maxSizeMB, int maxAgeDays, std::int64_t totalSizeCap,
                             std::function<TimePoint()> now)
    : filename_(std::move(path)),
      archiveDir_(archiveDirFor(filename_)),
      maxSizeBytes_(static_cast<std::int64_t>(maxSizeMB) * kBytesPerMB),
      maxAgeDays_(maxAgeDays),
      totalSizeCap_(totalSizeCap),
      now_(std::move(now)) {
  const std::string last = util::ToUtf8(util::FromUtf8(filename_).filename());
  // Splits at the last full stop, so "a.b.log" gives "a.b" and ".log"; without one the extension
  // stays empty.
  const auto dot = last.rfind('.');
  base_ = dot == std::string::npos ? last : last.substr(0, dot);
  ext_ = dot == std::string::npos ? std::string() : last.substr(dot);
}

WriteResult RollingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // Also reopens the file after Close or an earlier failed open.
  if (!file_.IsOpen()) {
    if (auto opened = openActive(); !opened) return {0, opened};
  }
  const TimePoint current = now_();
  const std::string today = LocalDate(current);
  const auto length = static_cast<std::int64_t>(data.size());
  // An empty file never rolls, so a record larger than the limit is still written whole. With a
  // limit of 1048576, 1048000 bytes plus 576 fit exactly and stay; plus 577 rolls.
  const bool rollDue = size_ > 0 && (openedDate_ != today || size_ + length > maxSizeBytes_);
  if (rollDue && current >= nextRoll_) {
    // After a failed roll, records keep going to the active file, past its limit if need be, until
    // the pause ends.
    nextRoll_ = rollover() ? TimePoint{} : current + kRollRetryPause;
  }
  // A file still empty when the day changes takes the new date, or this record would be archived
  // under the old one.
  if (size_ == 0 && openedDate_ != today) openedDate_ = today;
  // A failed rollover ignores the result of its own reopen, so the file may be closed here.
  if (!file_.IsOpen()) {
    if (auto opened = openActive(); !opened) return {0, opened};
  }
  std::size_t written = 0;
  auto status = file_.Write(data, written);
  // Counts what was actually written, even when the write failed partway.
  size_ += static_cast<std::int64_t>(written);
  return {written, std::move(status)};
}

util::Status RollingWriter::Close() {
  std::lock_guard lock(mu_);
  return file_.Close();
}

util::Status RollingWriter::openActive() {
  std::error_code ec;
  if (const auto dir = util::FromUtf8(filename_).parent_path(); !dir.empty()) {
    // A failure here shows up as the open's error.
    fs::create_directories(dir, ec);
  }
  if (auto status = file_.Open(filename_); !status) return status;
  auto info = file_.Stat();
  // Without a size the roll check has nothing to go by, so the file is closed and the next Write
  // starts over.
  if (!info) {
    (void)file_.Close();
    return std::unexpected(info.error());
  }
  size_ = info->size;
  if (size_ == 0) {
    openedDate_ = LocalDate(now_());
  } else if (openedDate_.empty()) {
    // Content left by an earlier run is dated by its last modification, so yesterday's file rolls
    // on the first write. A date already known is kept, which leaves a roll due after a failed
    // rename.
    openedDate_ = LocalDate(info->modified);
  }
  return {};
}

// The file is closed before the rename because Windows can refuse to move an open one. Each
// failure before the rename succeeds reopens the active file so logging can go on.
util::Status RollingWriter::rollover() {
  (void)file_.Close();
  std::error_code ec;
  fs::create_directories(util::FromUtf8(archiveDir_), ec);
  if (ec || !fs::is_directory(util::FromUtf8(archiveDir_))) {
    (void)openActive();
    return util::Fail("create archive directory " + archiveDir_ + ": " +
                      (ec ? ec.message() : std::string("not a directory")));
  }
  // Must come before openActive, which gives the new empty file today's date.
  const std::string destination = archivePath(openedDate_);
  fs::rename(util::FromUtf8(filename_), util::FromUtf8(destination), ec);
  if (ec) {
    (void)openActive();
    return util::Fail("rename " + filename_ + " to " + destination + ": " + ec.message());
  }
  if (auto opened = openActive(); !opened) return opened;
  prune();
  return {};
}

std::string RollingWriter::archivePath(const std::string& date) const {
  std::int64_t index = 0;
  if (const auto wanted = ParseDate(date)) {
    for (const auto& found : listArchives()) {
      // Takes one more than the highest index of that date: 0 and 2 give 3, so gaps are not
      // refilled and numbers follow age. The maximum is skipped because adding one would overflow.
      if (found.date == *wanted && found.index >= index &&
          found.index < std::numeric_limits<std::int64_t>::max()) {
        index = found.index + 1;
      }
    }
  }
  return util::ToUtf8(util::FromUtf8(archiveDir_) /
                      util::FromUtf8(ArchiveFileName(base_, date, index, ext_)));
}

std::optional<ArchiveName> RollingWriter::parseArchiveName(const std::string& name) const {
  return ParseArchiveName(name, base_, ext_);
}

// Every regular entry of archiveDir named as one of this log's archives; none when the directory
// cannot be listed. Entries whose size cannot be read are left out.
std::vector<RollingWriter::Archive> RollingWriter::listArchives() const {
  std::vector<Archive> found;
  std::error_code ec;
  fs::directory_iterator it(util::FromUtf8(archiveDir_), ec);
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

void RollingWriter::prune() {
  auto archives = listArchives();
  // Oldest first, with indexes compared as numbers so that 10 follows 9.
  std::sort(archives.begin(), archives.end(), [](const Archive& a, const Archive& b) {
    if (a.date != b.date) return a.date < b.date;
    return a.index < b.index;
  });
  // Whole days, so that an archive dated exactly on the cutoff day stays.
  const std::chrono::sys_days cutoff =
      std::chrono::sys_days{LocalYearMonthDay(now_())} - std::chrono::days{maxAgeDays_};
  std::vector<Archive> kept;
  std::int64_t total = 0;
  std::error_code ec;
  for (auto& a : archives) {
    // With a limit of 7 days on 8 March, the cutoff is 1 March: that day's archives stay and older
    // ones go.
    if (std::chrono::sys_days{a.date} < cutoff) {
      fs::remove(util::FromUtf8(a.path), ec);  // a failed deletion still counts as removed
      continue;
    }
    total += a.size;
    kept.push_back(std::move(a));
  }
  // Only archives count towards the cap, not the active file. Archives of 300, 500 and 400 bytes
  // under a cap of 1000 lose just the first, leaving 900.
  for (auto it = kept.begin(); it != kept.end() && total > totalSizeCap_; ++it) {
    fs::remove(util::FromUtf8(it->path), ec);
    total -= it->size;
  }
}

std::shared_ptr<RollingWriter> NewRollingWriter(const std::string& path, int maxSizeMB, int maxAgeDays,
                                                std::int64_t totalSizeCap, const util::Clock& clock) {
  // The clock is captured by reference, so it must outlive the writer.
  return std::make_shared<RollingWriter>(path, maxSizeMB, maxAgeDays, totalSizeCap,
                                         [&clock] { return clock.WallNow(); });
}

}  // namespace halvern::logging
