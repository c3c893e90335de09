/*
 * Runs the real broker executable as a child process and judges a start by its exit status, its
 * two output streams, its log file and the folders it leaves. Most tests call the fixture's Run,
 * which supplies private paths and returns when the process has ended; with no token configured,
 * such a run ends by itself. The test of files beside the executable calls RunProgram directly,
 * because those supplied paths would hide what it checks. The last test gives a token, so its
 * broker keeps running and has to be watched and then stopped with a signal.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "broker_process.h"
#include "support/broker_under_test.h"
#include "support/temp_dir.h"

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

// The build supplies the version; when it supplies an empty one, the broker is expected to report
// 3.1.0-dev.
std::string expectedVersion() {
  std::string built = EXPECTED_BROKER_VERSION;
  return built.empty() ? "3.1.0-dev" : built;
}

// Runs the broker with no configuration file, its log file in a temporary directory, and the
// given variables. The log file is kept out of the build tree.
class StartUp : public ::testing::Test {
 protected:
  BrokerRun Run(std::map<std::string, std::string> env, const std::vector<std::string>& args = {}) {
    // try_emplace leaves a value from the caller alone, so a test that passes its own
    // HALVERN_BROKER_CONFIG gets that file and not absent.yml.
    env.try_emplace("HALVERN_BROKER_CONFIG", (dir_ / "absent.yml").string());
    env.try_emplace("HALVERN_BROKER_LOG_FILE", (dir_ / "logs" / "broker.log").string());
    return RunProgram(HALVERN_BROKER_EXE, args, env, dir_.Path());
  }
  TempDir dir_;
};

// Returns an empty string when there is no start record, which the caller's length check then
// reports. The dot does not match a line break, so message and identifier must stand in the same
// record.
std::string runInstanceID(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("msg=\"Halvern broker starting\".* runInstanceID=(\\S+)")))
    return {};
  return m[1];
}

TEST_F(StartUp, EachRunHasItsOwnVersion4Identifier) {
  const std::string first = runInstanceID(Run({}).out);
  // The extra words after "run" must not keep the broker from starting; if they did, this
  // identifier would be empty.
  const std::string second = runInstanceID(Run({}, {"run", "extra", "arguments"}).out);
  for (const std::string& id : {first, second}) {
    // An ASSERT, because the single characters read below need the full length.
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_TRUE(
        std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
    // Index 14 opens the third group (8 digits, a dash, 4 digits, a dash) and holds the UUID
    // version.
    EXPECT_EQ(id[14], '4') << id;
    // Index 19 opens the fourth group; its top bits are the UUID variant, which leaves just 8, 9,
    // a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
  EXPECT_NE(first, second);
}

TEST_F(StartUp, StartRecordCarriesVersionsAndGoesToOutputAndFile) {
  BrokerRun run = Run({{"HALVERN_BROKER_CONFIG_VERSION", "2"}});
  // The space at the end matters: without it, configVersion=20 would match as well.
  const std::string record =
      "msg=\"Halvern broker starting\" version=" + expectedVersion() + " configVersion=2 ";
  EXPECT_NE(run.out.find(record), std::string::npos) << run.out;
  EXPECT_NE(ReadFile(dir_ / "logs" / "broker.log").find(record), std::string::npos);
  EXPECT_NE(run.out.find("msg=\"No config file found. Using environment variables only.\" path=" +
                         (dir_ / "absent.yml").string()),
            std::string::npos)
      << run.out;
}

// The configuration, the log file and every other relative path belong to the executable's
// directory, not to the directory the broker was started from. A copy, not a link: the
// executable's path is the resolved one.
TEST_F(StartUp, ReadsConfigBesideTheExecutableFromAnotherDirectory) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  fs::copy_file(HALVERN_BROKER_EXE, bin / "halvern-broker");
  // The relative log path and the JSON format both come from this file, so finding JSON records in
  // bin/logs/beside.log shows that it was read and where its paths start.
  WriteFile(bin / "config" / "broker-config.yml",
            "config:\n  version: 2\n  logging:\n    format: json\n    file: logs/beside.log\n");
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);

  // An empty variable must act like a missing one and not as a path of its own.
  const std::map<std::string, std::string> envs[] = {{}, {{"HALVERN_BROKER_CONFIG", ""}}};
  for (const auto& env : envs) {
    SCOPED_TRACE(env.empty() ? "variable unset" : "variable empty");
    // Without this the second round would also find the first round's records, and the comparison
    // with this run's output would fail.
    fs::remove_all(bin / "logs");
    BrokerRun run = RunProgram(bin / "halvern-broker", {}, env, elsewhere);
    const std::string log = ReadFile(bin / "logs" / "beside.log");
    EXPECT_NE(log.find(R"("msg":"Halvern broker starting","version":")" + expectedVersion() +
                       R"(","configVersion":2,"runInstanceID":")"),
              std::string::npos)
        << log << run.err;
    EXPECT_EQ(run.out, log) << "every record goes to both sinks";
  }
  // Catches a path that was resolved against the working directory by mistake.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(StartUp, InvalidIntegerOverrideIsFatal) {
  // The blanks are there on purpose: the message must show the trimmed value, "abc".
  BrokerRun run = Run({{"HALVERN_BROKER_MAX_CONCURRENT_SCANS", " abc "}});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "invalid integer value \"abc\" for environment variable HALVERN_BROKER_MAX_CONCURRENT_SCANS\n");
  // The bad value has to be found before the start is announced.
  EXPECT_EQ(run.out.find("Halvern broker starting"), std::string::npos);
  // An operator of a service reads the log file, not the standard error of a process long gone.
  EXPECT_NE(
      ReadFile(dir_ / "logs" / "broker.log")
          .find("level=ERROR msg=\"Broker start-up failed\" error=\"invalid integer value \\\"abc\\\" for "
                "environment variable HALVERN_BROKER_MAX_CONCURRENT_SCANS\""),
      std::string::npos);
}

TEST_F(StartUp, MalformedConfigFailsToLoad) {
  const fs::path path = dir_ / "bad.yml";
  // The bracket opens a list that is never closed, so the YAML parser itself fails, before any
  // setting is looked at. The status is then 1, where a bad override gives 2.
  WriteFile(path, "config:\n  version: [1\n");
  BrokerRun run = Run({{"HALVERN_BROKER_CONFIG", path.string()}});
  EXPECT_EQ(run.status, 1);
  // Just the beginning is compared, since what follows the path is the detail of the parse error.
  EXPECT_TRUE(run.err.starts_with("failed to load config: parse config " + path.string() + ": ")) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n"));
  EXPECT_EQ(run.out.find("Halvern broker starting"), std::string::npos);
  EXPECT_NE(
      ReadFile(dir_ / "logs" / "broker.log")
          .find("level=ERROR msg=\"Broker start-up failed\" error=\"failed to load config: parse config "),
      std::string::npos);
}

TEST_F(StartUp, RejectedLogLevelWarnsAndRunsAtInfo) {
  BrokerRun run = Run({{"HALVERN_BROKER_LOG_LEVEL", "verbose"}});
  // Unlike a bad integer, a bad level is not fatal: the broker warns and goes on to its start
  // record.
  EXPECT_TRUE(run.err.starts_with("invalid HALVERN_BROKER_LOG_LEVEL=\"verbose\", defaulting to INFO: "))
      << run.err;
  EXPECT_NE(run.out.find("level=INFO msg=\"Halvern broker starting\""), std::string::npos) << run.out;

  // Upper and lower case do not matter for the level, so "DeBuG" brings no warning, but they do
  // for the format.
  run = Run({{"HALVERN_BROKER_LOG_LEVEL", "DeBuG"}, {"HALVERN_BROKER_LOG_FORMAT", "JSON"}});
  EXPECT_EQ(run.err.find("invalid"), std::string::npos) << run.err;
  EXPECT_TRUE(run.out.starts_with("time=")) << "only the exact text \"json\" selects JSON: " << run.out;
}

TEST_F(StartUp, DecodedEnvironmentSwitchIsAnnounced) {
  const std::string record =
      "msg=\"Decoded environment variable logging is enabled; broker request environment values will be "
      "written "
      "to the log in plaintext\" setting=HALVERN_BROKER_LOG_DECODED_ENVIRONMENT";
  EXPECT_NE(Run({{"HALVERN_BROKER_LOG_DECODED_ENVIRONMENT", "TRUE"}}).out.find(record), std::string::npos);
  // "yes" does not turn the switch on. The search uses a short piece of the message, so a change
  // in its later wording could not hide a match.
  EXPECT_EQ(Run({{"HALVERN_BROKER_LOG_DECODED_ENVIRONMENT", "yes"}}).out.find("Decoded environment"),
            std::string::npos);
}

// Downloads cut short by a crash leave temporary files in the cache; a start clears them away.
TEST_F(StartUp, PartialDownloadsLeftByACrashAreRemoved) {
  const fs::path cache = dir_ / "script cache";
  WriteFile(cache / "aws-admin-p-1-CHECKOUT-3.ps1", "kept");
  // A full script name followed by ".part-" and a suffix marks the unfinished download; the
  // finished script beside it must survive.
  WriteFile(cache / "aws-admin-p-1-CHECKOUT-4.ps1.part-a1B2c3", "half");
  BrokerRun run = Run({{"HALVERN_BROKER_CACHE_PATH", cache.string()}});
  EXPECT_TRUE(fs::exists(cache / "aws-admin-p-1-CHECKOUT-3.ps1"));
  EXPECT_FALSE(fs::exists(cache / "aws-admin-p-1-CHECKOUT-4.ps1.part-a1B2c3")) << run.out;
}

// Scans write into the cache: without the folder every scan failed, blaming its script.
TEST_F(StartUp, MakesItsFoldersAndReportsOneItCannotUse) {
  // Neither "new" nor "cache" exists yet, so the missing parent has to be made too.
  const fs::path cache = dir_ / "new" / "cache";
  BrokerRun run = Run({{"HALVERN_BROKER_CACHE_PATH", cache.string()}});
  EXPECT_TRUE(fs::is_directory(cache)) << run.out;
  EXPECT_TRUE(fs::is_empty(cache)) << "the write check leaves nothing behind";
  EXPECT_EQ(run.out.find("Broker folder is not usable"), std::string::npos) << run.out;

  // A plain file at this path means the folder cannot be made, and the broker must say so in an
  // error record naming the path.
  const fs::path occupied = dir_ / "occupied";
  WriteFile(occupied, "a file where the cache should be");
  run = Run({{"HALVERN_BROKER_CACHE_PATH", occupied.string()}});
  EXPECT_NE(run.out.find("level=ERROR msg=\"Broker folder is not usable\" path=" + occupied.string()),
            std::string::npos)
      << run.out;
}

// A token given in the environment is named in the override record, never shown; the run goes on
// to its bootstrap attempts (to a port where nothing listens) until it is stopped.
TEST_F(StartUp, OverriddenValuesNeverReachTheLog) {
  BrokerUnderTest broker(HALVERN_BROKER_EXE, dir_.Path());
  BrokerConfig config;
  config.bootstrapPort = 9;
  broker.WriteConfig(config);
  broker.Start({{"HALVERN_BROKER_AUTH_TOKEN", "s3cr3t-t0ken"}});
  // Waiting for a failed attempt makes sure the broker has got past reading its token before the
  // signal arrives.
  ASSERT_TRUE(broker.WaitForRecord("Broker bootstrap failed")) << broker.Stdout();
  broker.Signal(SIGINT);
  EXPECT_EQ(broker.WaitExit(), 0) << broker.Stdout() << broker.Stderr();
  // Shows that the override was recorded at all; otherwise the search below could pass on a log
  // that never mentions it.
  EXPECT_NE(broker.Stdout().find("var=HALVERN_BROKER_AUTH_TOKEN"), std::string::npos) << broker.Stdout();
  for (const std::string& text : {broker.Stdout(), broker.Stderr(), broker.LogFileText()}) {
    // Looks for the first part of the token alone, so a value that was cut short or partly masked
    // would be found too.
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  }
}

}  // namespace
}  // namespace halvern::testing
