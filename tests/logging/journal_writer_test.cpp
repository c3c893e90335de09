#include "logging/journal_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "logging/handler.h"

namespace halvern::logging {
namespace {

struct Lines : Writer {
  WriteResult Write(std::string_view data) override {
    lines.emplace_back(data);
    return {data.size(), {}};
  }
  std::vector<std::string> lines;
};

// Both record formats, every level: the journal's priority leads the line, the rest is untouched.
TEST(JournalPriorityWriter, PutsEachRecordsPriorityInFront) {
  for (const Format format : {Format::Text, Format::JSON}) {
    auto lines = std::make_shared<Lines>();
    auto handler = NewHandler(NewJournalPriorityWriter(lines), format, Level::Debug);
    const std::pair<Level, std::string> cases[] = {
        {Level::Debug, "<7>"}, {Level::Info, "<6>"},  {static_cast<Level>(2), "<6>"},
        {Level::Warn, "<4>"},  {Level::Error, "<3>"}, {static_cast<Level>(12), "<3>"},
    };
    for (const auto& [level, prefix] : cases) {
      handler->Handle(Record{std::chrono::system_clock::now(), level, "level=ERROR in the message", {}});
      ASSERT_FALSE(lines->lines.empty());
      EXPECT_TRUE(lines->lines.back().starts_with(prefix + (format == Format::Text ? "time=" : "{\"time\"")))
          << lines->lines.back();
    }
  }
}

// Only the stream systemd connected counts: a variable inherited by a process whose output goes
// elsewhere is not the journal.
TEST(JournalPriorityWriter, StandardOutputIsTheJournalOnlyWhenItIsThatStream) {
  struct stat out {};
  ASSERT_EQ(::fstat(1, &out), 0);
  const std::string self = std::to_string(out.st_dev) + ":" + std::to_string(out.st_ino);
  const std::pair<std::string, bool> cases[] = {
      {self, true},
      {std::to_string(out.st_dev) + ":" + std::to_string(out.st_ino + 1), false},
      {"", false},
      {"garbage", false}};
  for (const auto& [value, journal] : cases) {
    ::setenv("JOURNAL_STREAM", value.c_str(), 1);
    EXPECT_EQ(StdoutIsJournal(), journal) << value;
  }
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(StdoutIsJournal());
}

}  // namespace
}  // namespace halvern::logging
