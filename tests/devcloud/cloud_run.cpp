#include "cloud_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace halvern::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::regex pattern(const std::string& expected) {
  std::string out;
  std::size_t i = 0;
  while (i < expected.size()) {
    if (expected.compare(i, 3, "...") == 0) {
      out += ".*";
      i += 3;
      continue;
    }
    const char c = expected[i++];
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return std::regex(out);
}

bool waitForFile(const std::filesystem::path& file, PeerProcess& process, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (std::filesystem::exists(file)) return true;
    if (!process.Running()) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

SendResult RunDevcloud(const std::filesystem::path& logDir, const std::vector<std::string>& args) {
  static std::atomic<int> counter{0};
  const auto log = logDir / ("devcloud-" + std::to_string(++counter) + ".out");
  std::vector<std::string> argv{HALVERN_DEVCLOUD_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  const int status = RunProgram(argv, log);
  return {status, ReadFile(log)};
}

CloudRun::CloudRun(std::map<std::string, std::string> extraEnv, bool waitForBootstrap)
    : dir_(tmp_ / "cloud with blanks") {
  cloud_ = std::make_unique<PeerProcess>(std::vector<std::string>{HALVERN_DEVCLOUD_EXE, "up", dir_.string()},
                                         tmp_ / "devcloud.out");
  if (!waitForFile(dir_ / "devcloud.json", *cloud_, 30s))
    throw std::runtime_error("the local cloud did not start: " + cloud_->Log());
  // The broker inherits this process's environment: set what it needs, and only for its start.
  extraEnv.try_emplace("HALVERN_BROKER_CONFIG", (dir_ / "broker-config.yml").string());
  for (const auto& [name, value] : extraEnv) ::setenv(name.c_str(), value.c_str(), 1);
  broker_ =
      std::make_unique<PeerProcess>(std::vector<std::string>{HALVERN_BROKER_EXE, "run"}, tmp_ / "broker.out");
  for (const auto& [name, value] : extraEnv) ::unsetenv(name.c_str());
  if (waitForBootstrap && !waitForFile(dir_ / "clients" / "latest.json", *broker_, 30s))
    throw std::runtime_error("the broker did not register: " + broker_->Log() + cloud_->Log());
}

CloudRun::~CloudRun() {
  broker_.reset();
  cloud_.reset();
}

SendResult CloudRun::Send(const std::vector<std::string>& args) const {
  std::vector<std::string> all{"send", dir_.string()};
  all.insert(all.end(), args.begin(), args.end());
  return RunDevcloud(tmp_.Path(), all);
}

bool LinesMatch(const std::string& expected, const std::string& actual) {
  const auto have = lines(actual);
  std::size_t at = 0;
  for (const auto& want : lines(expected)) {
    const auto re = pattern(want);
    while (at < have.size() && !std::regex_match(have[at], re)) ++at;
    if (at == have.size()) return false;
    ++at;
  }
  return true;
}

}  // namespace halvern::testing
