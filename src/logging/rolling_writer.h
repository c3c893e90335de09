#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/append_file.h"
#include "logging/archive_name.h"
#include "logging/writer.h"
#include "util/clock.h"

namespace halvern::logging {

// No roll is tried again this long after one failed (for example while another program holds
// the file), so a stuck roll does not cost a rename attempt per record.
inline constexpr std::chrono::seconds kRollRetryPause{60};

// The log file sink. It rolls the active file into the "archive" directory beside it when a
// record would take it past the size limit and when the local date changes, names each archive
// after the date of its content with a sequence number (halvern-broker-2024-03-01.0.log), and
// after each roll deletes archives older than the age limit and then the oldest ones until the
// archives fit the total size cap. Files it does not recognise as its archives are left alone.
class RollingWriter : public Writer {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  RollingWriter(std::string path, int maxSizeMB, int maxAgeDays, std::int64_t totalSizeCap,
                std::function<TimePoint()> now);

  WriteResult Write(std::string_view data) override;
  util::Status Close();

 private:
  struct Archive {
    std::string path;
    std::chrono::year_month_day date;
    std::int64_t index = 0;
    std::int64_t size = 0;
  };

  util::Status openActive();
  util::Status rollover();
  std::string archivePath(const std::string& date) const;
  void prune();
  std::optional<ArchiveName> parseArchiveName(const std::string& name) const;
  std::vector<Archive> listArchives() const;

  std::mutex mu_;
  const std::string filename_;
  const std::string archiveDir_;
  std::string base_;
  std::string ext_;
  const std::int64_t maxSizeBytes_;
  const int maxAgeDays_;
  const std::int64_t totalSizeCap_;
  const std::function<TimePoint()> now_;
  AppendFile file_;
  std::int64_t size_ = 0;
  std::string openedDate_;
  TimePoint nextRoll_{};
};

// Builds the file sink; opens nothing until the first write. The clock gives the current time,
// whose local date decides daily rolls and archive ages.
std::shared_ptr<RollingWriter> NewRollingWriter(const std::string& path, int maxSizeMB, int maxAgeDays,
                                                std::int64_t totalSizeCap,
                                                const util::Clock& clock = util::SystemClock());

}  // namespace halvern::logging
