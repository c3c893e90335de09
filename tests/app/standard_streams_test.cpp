// The broker started with a standard stream that is full or closed, as a service manager, a cron
// job or a shell redirection may leave it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "broker_process.h"
#include "support/temp_dir.h"

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

const char* targetName(StreamTarget target) {
  switch (target) {
    case StreamTarget::Captured:
      return "captured";
    case StreamTarget::Full:
      return "/dev/full";
    case StreamTarget::Closed:
      return "closed";
  }
  return "?";
}

class StandardStreams : public ::testing::Test {
 protected:
  BrokerRun Run(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                OutputStreams streams) {
    fs::remove_all(dir_ / "logs");
    env.try_emplace("HALVERN_BROKER_CONFIG", (dir_ / "absent.yml").string());
    env.try_emplace("HALVERN_BROKER_LOG_FILE", logFile().string());
    // Service commands must meet no real service manager.
    env.try_emplace("PATH", (dir_ / "no-programs").string());
    env.try_emplace("HALVERN_SYSTEMD_UNIT_DIR", (dir_ / "units").string());
    return RunProgram(HALVERN_BROKER_EXE, args, env, dir_.Path(), streams);
  }
  fs::path logFile() const { return dir_ / "logs" / "broker.log"; }
  std::string log() const { return fs::exists(logFile()) ? ReadFile(logFile()) : std::string(); }

  TempDir dir_;
};

// Each of these writes to standard error; a write that fails must neither throw out of the
// program nor end it with an abort, and the status stays what it is with a working stream.
TEST_F(StandardStreams, FailingStandardErrorKeepsEveryExitStatus) {
  const fs::path badConfig = dir_ / "bad.yml";
  WriteFile(badConfig, "config:\n  version: [1\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
  };
  const Case cases[] = {
      // Without a token the start ends before any connection, as a fatal start-up error.
      {"invalid log level", {}, {{"HALVERN_BROKER_LOG_LEVEL", "verbose"}}, 2},
      {"unloadable configuration", {}, {{"HALVERN_BROKER_CONFIG", badConfig.string()}}, 1},
      {"invalid integer override", {}, {{"HALVERN_BROKER_MAX_CONCURRENT_SCANS", "abc"}}, 2},
      {"unknown command", {"bogus"}, {}, 2},
      {"failed service command", {"install"}, {}, 1},
  };
  for (const auto& c : cases) {
    for (StreamTarget err : {StreamTarget::Captured, StreamTarget::Full, StreamTarget::Closed}) {
      SCOPED_TRACE(c.name + ", standard error " + targetName(err));
      BrokerRun run = Run(c.args, c.env, {.err = err});
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.status, c.status);
      if (err == StreamTarget::Captured) {
        EXPECT_FALSE(run.err.empty()) << "the case writes to standard error";
      }
      if (c.name == "invalid log level") {
        EXPECT_NE(log().find("level=INFO msg=\"Halvern broker starting\""), std::string::npos) << log();
      }
    }
  }
}

TEST_F(StandardStreams, FailingStandardOutputKeepsExitStatusAndLogFile) {
  for (StreamTarget out : {StreamTarget::Full, StreamTarget::Closed}) {
    SCOPED_TRACE(std::string("standard output ") + targetName(out));
    BrokerRun help = Run({"help"}, {}, {.out = out});
    EXPECT_EQ(help.signal, 0);
    EXPECT_EQ(help.status, 0);

    BrokerRun run = Run({}, {}, {.out = out});
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "No authentication token specified\n");
    EXPECT_NE(log().find("msg=\"Halvern broker starting\""), std::string::npos) << log();
  }
}

// With standard output closed, the log file must not be opened in its place: the output sink
// would then write every record into the file a second time.
TEST_F(StandardStreams, ClosedStandardOutputWritesEachRecordOnceToTheFile) {
  BrokerRun captured = Run({}, {}, {});
  const std::string expected = log();
  BrokerRun closed = Run({}, {}, {.out = StreamTarget::Closed});
  const std::string written = log();

  std::istringstream lines(written);
  std::vector<std::string> messages;
  for (std::string line; std::getline(lines, line);) {
    // Without its time stamp: a record written twice differs only there.
    auto level = line.find(" level=");
    messages.push_back(level == std::string::npos ? line : line.substr(level));
  }
  EXPECT_EQ(std::set<std::string>(messages.begin(), messages.end()).size(), messages.size()) << written;
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(std::count(expected.begin(), expected.end(), '\n')))
      << "as many records as with standard output open:\n"
      << expected << "\n"
      << written;
  EXPECT_GE(messages.size(), 2u) << written;
  EXPECT_EQ(closed.status, captured.status);
}

}  // namespace
}  // namespace halvern::testing
