#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "cloud_run.h"

namespace halvern::testing {
namespace {

using namespace std::chrono_literals;

// One checked block of a guide: the marker comment before it and the fenced text after.
//   <!-- example: NAME -->  a script, written into the cloud's scripts/NAME
//   <!-- send -->           "$ halvern-devcloud send DIR ..." and what it prints
//   <!-- log: SCENARIO -->  lines that the broker logs in the scenario
//   <!-- command: SCENARIO --> "$ halvern-broker COMMAND" beside the broker of the scenario, and
//                           what it prints
struct Block {
  std::string kind;
  std::string argument;
  std::string text;
  int line = 0;
};

std::vector<Block> checkedBlocks(const std::filesystem::path& guide) {
  std::istringstream in(ReadFile(guide));
  const std::regex marker(R"(<!-- (example|send|log|command)(?:: *(\S+))? -->)");
  std::vector<Block> out;
  std::optional<Block> pending;
  bool inFence = false;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    std::smatch m;
    if (!inFence && std::regex_match(line, m, marker)) {
      pending = Block{m[1], m[2], "", number};
    } else if (line.starts_with("```")) {
      inFence = !inFence;
      if (!inFence && pending) {
        out.push_back(*pending);
        pending.reset();
      }
    } else if (inFence && pending) {
      pending->text += line + "\n";
    }
  }
  return out;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Runs "$ halvern-devcloud send DIR ARGS" of the block and compares what it prints.
void checkSend(const CloudRun& run, const Block& block) {
  const auto newline = block.text.find('\n');
  auto command = words(block.text.substr(0, newline));
  ASSERT_GE(command.size(), 4u);
  ASSERT_EQ(command[0], "$");
  ASSERT_EQ(command[1], "halvern-devcloud");
  ASSERT_EQ(command[2], "send");
  ASSERT_EQ(command[3], "DIR");
  const std::vector<std::string> args(command.begin() + 4, command.end());
  const std::string expected = block.text.substr(newline + 1);
  auto result = run.Send(args);
  const bool success = expected.find("  status        SUCCESS") != std::string::npos;
  EXPECT_EQ(result.status, success ? 0 : 1) << result.out;
  EXPECT_TRUE(LinesMatch(expected, result.out)) << "expected:\n" << expected << "printed:\n" << result.out;
}

// Runs "$ halvern-broker COMMAND" of the block with the configuration of the run's broker.
void checkCommand(const CloudRun& run, const Block& block) {
  const auto newline = block.text.find('\n');
  auto command = words(block.text.substr(0, newline));
  ASSERT_EQ(command.size(), 3u);
  ASSERT_EQ(command[0], "$");
  ASSERT_EQ(command[1], "halvern-broker");
  const std::string expected = block.text.substr(newline + 1);
  const auto out = run.Dir() / ("command-" + std::to_string(block.line) + ".out");
  ::setenv("HALVERN_BROKER_CONFIG", (run.Dir() / "broker-config.yml").c_str(), 1);
  RunProgram({HALVERN_BROKER_EXE, command[2]}, out);
  ::unsetenv("HALVERN_BROKER_CONFIG");
  const std::string printed = ReadFile(out);
  EXPECT_TRUE(LinesMatch(expected, printed)) << "expected:\n" << expected << "printed:\n" << printed;
}

TEST(Guides, ScriptWritersGuideExamplesRunThroughTheLocalCloud) {
  const auto blocks =
      checkedBlocks(std::filesystem::path(HALVERN_SOURCE_DIR) / "docs" / "script-writers-guide.md");
  ASSERT_GE(blocks.size(), 8u);
  CloudRun run;
  for (const auto& block : blocks) {
    SCOPED_TRACE("script-writers-guide.md line " + std::to_string(block.line));
    if (block.kind == "example") {
      WriteFile(run.Dir() / "scripts" / block.argument, block.text, 0755);
    } else if (block.kind == "send") {
      checkSend(run, block);
    } else {
      ADD_FAILURE() << "no log blocks in this guide";
    }
  }
}

// What the broker is started with in each scenario of the operator's guide.
std::map<std::string, std::string> scenario(const std::string& name) {
  if (name == "healthy") return {};
  if (name == "wrong-token") return {{"HALVERN_BROKER_AUTH_TOKEN", "not-the-token"}};
  // A port that nothing listens on: the service cannot be reached.
  if (name == "unreachable") return {{"HALVERN_BROKER_BOOTSTRAP_PORT", std::to_string(FreeLoopbackPort())}};
  ADD_FAILURE() << "unknown scenario " << name;
  return {};
}

TEST(Guides, OperatorsGuideRecordsAreWhatTheBrokerLogs) {
  const auto blocks =
      checkedBlocks(std::filesystem::path(HALVERN_SOURCE_DIR) / "docs" / "operators-guide.md");
  ASSERT_GE(blocks.size(), 4u);
  std::map<std::string, std::unique_ptr<CloudRun>> runs;
  for (const auto& block : blocks) {
    SCOPED_TRACE("operators-guide.md line " + std::to_string(block.line));
    const std::string name = block.kind == "log" || block.kind == "command" ? block.argument : "healthy";
    auto& run = runs[name];
    if (!run) run = std::make_unique<CloudRun>(scenario(name), name == "healthy");
    if (block.kind == "send") {
      checkSend(*run, block);
      continue;
    }
    if (block.kind == "command") {
      checkCommand(*run, block);
      continue;
    }
    ASSERT_EQ(block.kind, "log");
    // The failure records repeat with the broker's retries: wait until they are all there.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!LinesMatch(block.text, run->BrokerLog()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(LinesMatch(block.text, run->BrokerLog())) << "expected:\n"
                                                          << block.text << "logged:\n"
                                                          << run->BrokerLog();
  }
}

}  // namespace
}  // namespace halvern::testing
