#include "logging/setup.h"

#include <cstdio>

#include "logging/handler.h"
#include "logging/journal_writer.h"
#include "logging/lossy_multi_writer.h"
#include "logging/queued_writer.h"
#include "logging/rolling_writer.h"
#include "logging/stdio_writer.h"

namespace halvern::logging {

void Setup(Level minLevel, const std::string& file, bool json, int maxSizeMB, int maxAgeDays,
           int totalSizeCapMB) {
  const std::string path = file.empty() ? kDefaultLogFile : file;
  if (maxSizeMB < 1) maxSizeMB = kDefaultMaxSizeMB;
  if (maxAgeDays < 1) maxAgeDays = kDefaultMaxAgeDays;
  if (totalSizeCapMB < 1) totalSizeCapMB = kDefaultTotalSizeCapMB;
  const std::int64_t totalSizeCap = static_cast<std::int64_t>(totalSizeCapMB) * 1048576;

  // Each output behind a queue of its own: a stalled standard output neither holds up the
  // caller nor keeps records from the file, and the other way round.
  auto fileSink =
      std::make_shared<QueuedWriter>("file", NewRollingWriter(path, maxSizeMB, maxAgeDays, totalSizeCap));
  std::shared_ptr<Writer> stdoutWriter = NewStdioWriter(stdout);
  // Under systemd the journal keeps each record's priority; the file keeps its format.
  if (StdoutIsJournal()) stdoutWriter = NewJournalPriorityWriter(std::move(stdoutWriter));
  auto stdoutSink = std::make_shared<QueuedWriter>("stdout", std::move(stdoutWriter));
  auto out = std::make_shared<LossyMultiWriter>(
      std::vector<std::shared_ptr<Writer>>{std::move(stdoutSink), std::move(fileSink)});
  SetDefault(NewHandler(std::move(out), json ? Format::JSON : Format::Text, minLevel));
}

}  // namespace halvern::logging
