#pragma once

#include <memory>

#include "logging/writer.h"

namespace halvern::logging {

// Whether standard output is systemd's journal: JOURNAL_STREAM names the device and inode of the
// stream systemd connected, and standard output is still that stream.
bool StdoutIsJournal();

// Puts the syslog priority of each record in front of its line ("<3>" for ERROR, "<4>" WARN, "<6>"
// INFO, "<7>" DEBUG), which the journal strips and keeps as the entry's priority, so that
// "journalctl -p err" finds the errors. The level is read back from the finished line: both
// record formats carry it near the start ("level=WARN", "\"level\":\"WARN\"").
std::shared_ptr<Writer> NewJournalPriorityWriter(std::shared_ptr<Writer> inner);

}  // namespace halvern::logging
