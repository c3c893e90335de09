#include "support/broker_under_test.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support/temp_dir.h"

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

constexpr auto kPollSlice = std::chrono::milliseconds(100);
constexpr auto kExitPoll = std::chrono::milliseconds(10);
constexpr auto kOutputGrace = std::chrono::seconds(5);

// YAML double-quoted text.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// JSON text of a plain value, as the JSON record format writes it.
std::string jsonText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// key=value in the text format: bare, or quoted when the value needs it; "key":value in JSON.
bool hasAttr(std::string_view line, const std::string& key, const std::string& value) {
  for (const std::string& form :
       {" " + key + "=" + value + " ", " " + key + "=\"" + value + "\"", "\"" + key + "\":" + jsonText(value),
        "\"" + key + "\":" + value + ",", "\"" + key + "\":" + value + "}"}) {
    if (line.find(form) != std::string_view::npos) return true;
  }
  // A bare value at the end of a text line.
  const std::string last = " " + key + "=" + value;
  return line.ends_with(last);
}

}  // namespace

BrokerUnderTest::BrokerUnderTest(fs::path executable, fs::path dir)
    : executable_(std::move(executable)), dir_(std::move(dir)) {
  fs::create_directories(Scripts());
  fs::create_directories(Cache());
}

BrokerUnderTest::~BrokerUnderTest() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    WaitExit(std::chrono::seconds(10));
  }
  finishOutput(std::chrono::seconds(0));
}

void BrokerUnderTest::finishOutput(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [this] { return outputClosed_; });
    stopReading_ = true;
  }
  if (reader_.joinable()) reader_.join();
}

fs::path BrokerUnderTest::WriteScript(const std::string& name, const std::string& body) const {
  const fs::path path = Scripts() / (name + ".sh");
  WriteFile(path, "#!/bin/sh\n" + body + "\n", 0755);
  return path;
}

void BrokerUnderTest::WriteConfig(const std::string& yaml) const { WriteFile(ConfigPath(), yaml); }

void BrokerUnderTest::WriteConfig(const BrokerConfig& c) const {
  std::string yaml = "config:\n  version: 2\n";
  yaml += "  cache_path: " + quoted(Cache().string()) + "\n";
  if (!c.caFile.empty()) yaml += "  ca_certificate_path: " + quoted(c.caFile.string()) + "\n";
  yaml += "  bootstrap:\n";
  yaml += "    port: " + std::to_string(c.bootstrapPort) + "\n";
  yaml += "    tenant_subdomain: " + quoted(c.tenant) + "\n";
  yaml += "    scripts_path: " + quoted(Scripts().string()) + "\n";
  if (!c.authenticationToken.empty()) {
    yaml += "    authentication_token: " + quoted(c.authenticationToken) + "\n";
  }
  if (!c.authenticationTokenGenerator.empty()) {
    yaml += "    authentication_token_generator: " + quoted(c.authenticationTokenGenerator + ".sh") + "\n";
  }
  if (!c.permissions.empty() || !c.scans.empty()) {
    yaml += "resource_types:\n  " + c.resourceType + ":\n";
    if (!c.permissions.empty()) yaml += "    permissions:\n";
    for (const auto& p : c.permissions) {
      yaml += "      " + p.name + ":\n        max_supported_version: local\n        checkout_script: " +
              quoted((Scripts() / (p.script + ".sh")).string()) + "\n";
    }
    if (!c.scans.empty()) yaml += "    scans:\n";
    for (const auto& s : c.scans) {
      yaml += "      " + s.name + ":\n        source: local\n        script: " +
              quoted((Scripts() / (s.script + ".sh")).string()) + "\n";
    }
  }
  WriteConfig(yaml);
}

void BrokerUnderTest::Start(const std::map<std::string, std::string>& env) {
  if (pid_ > 0) throw std::logic_error("the broker was already started");
  std::map<std::string, std::string> all{
      {"HALVERN_BROKER_CONFIG", ConfigPath().string()},
      {"HALVERN_BROKER_LOG_FILE", LogFile().string()},
  };
  // The sanitizers' settings of a sanitizer build reach the broker too; nothing else does.
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) all[name] = value;
  }
  for (const auto& [k, v] : env) all[k] = v;

  std::vector<std::string> envStore;
  envStore.reserve(all.size());
  for (const auto& [k, v] : all) envStore.push_back(k + "=" + v);
  std::string exe = executable_.string();
  std::vector<char*> argv{exe.data(), nullptr};
  std::vector<char*> envp;
  envp.reserve(envStore.size() + 1);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string errPath = (dir_ / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start " + exe);
  }
  reader_ = std::thread([this, fd = out[0]] { readOutput(fd); });
}

void BrokerUnderTest::readOutput(int fd) {
  char buffer[4096];
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopReading_) break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kPollSlice.count())) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    partial_.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  if (!partial_.empty()) lines_.push_back(std::exchange(partial_, {}));
  outputClosed_ = true;
  cv_.notify_all();
}

std::vector<std::string> BrokerUnderTest::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> BrokerUnderTest::LinesFrom(std::size_t from) const {
  std::lock_guard lock(mu_);
  if (from >= lines_.size()) return {};
  return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()};
}

std::size_t BrokerUnderTest::LineCount() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

bool BrokerUnderTest::Matches(std::string_view line, std::string_view message, const RecordAttrs& attrs) {
  const std::string m(message);
  const bool messageFound = line.find(" msg=\"" + m + "\"") != std::string_view::npos ||
                            line.find(" msg=" + m + " ") != std::string_view::npos ||
                            line.ends_with(" msg=" + m) ||
                            line.find("\"msg\":" + jsonText(message)) != std::string_view::npos;
  if (!messageFound) return false;
  for (const auto& [key, value] : attrs) {
    if (!hasAttr(line, key, value)) return false;
  }
  return true;
}

std::string BrokerUnderTest::AttrOf(std::string_view line, const std::string& key) {
  for (const std::string& form : {"\"" + key + "\":\"", " " + key + "=\"", " " + key + "="}) {
    const auto at = line.find(form);
    if (at == std::string_view::npos) continue;
    const auto begin = at + form.size();
    const auto end = line.find_first_of(form.back() == '=' ? " " : "\"", begin);
    return std::string(line.substr(begin, end == std::string_view::npos ? end : end - begin));
  }
  return {};
}

// Under mu_: the index of the count-th match (1 the first) from line `from` on.
std::optional<std::size_t> BrokerUnderTest::find(std::string_view message, const RecordAttrs& attrs,
                                                 std::size_t from, std::size_t count) const {
  std::size_t seen = 0;
  for (std::size_t i = from; i < lines_.size(); ++i) {
    if (Matches(lines_[i], message, attrs) && ++seen == count) return i;
  }
  return std::nullopt;
}

std::optional<std::string> BrokerUnderTest::WaitForRecord(std::string_view message, const RecordAttrs& attrs,
                                                          std::chrono::milliseconds timeout,
                                                          std::size_t from) const {
  std::unique_lock lock(mu_);
  std::optional<std::size_t> at;
  cv_.wait_for(lock, timeout, [&] {
    at = find(message, attrs, from, 1);
    return at.has_value() || outputClosed_;
  });
  if (!at) at = find(message, attrs, from, 1);
  if (!at) return std::nullopt;
  return lines_[*at];
}

bool BrokerUnderTest::WaitForRecords(std::string_view message, std::size_t count, const RecordAttrs& attrs,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return find(message, attrs, 0, count).has_value() || outputClosed_;
  }) && find(message, attrs, 0, count).has_value();
}

std::size_t BrokerUnderTest::CountRecords(std::string_view message, const RecordAttrs& attrs) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& line : lines_) n += Matches(line, message, attrs) ? 1 : 0;
  return n;
}

std::optional<std::size_t> BrokerUnderTest::IndexOf(std::string_view message,
                                                    const RecordAttrs& attrs) const {
  std::lock_guard lock(mu_);
  return find(message, attrs, 0, 1);
}

void BrokerUnderTest::Signal(int signal) const {
  if (pid_ > 0 && !exit_) ::kill(pid_, signal);
}

std::optional<int> BrokerUnderTest::WaitExit(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  if (pid_ <= 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (done < 0 || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(kExitPoll);
  }
  // The rest of its output, unless a child it left behind still holds the pipe.
  if (exit_) finishOutput(kOutputGrace);
  return exit_;
}

bool BrokerUnderTest::Running() {
  if (pid_ <= 0 || exit_) return false;
  return !WaitExit(std::chrono::milliseconds(0)).has_value();
}

std::string BrokerUnderTest::Stdout() const {
  std::string out;
  for (const auto& line : Lines()) out += line + "\n";
  return out;
}

std::string BrokerUnderTest::Stderr() const { return ReadFile(dir_ / "stderr"); }

std::string BrokerUnderTest::LogFileText() const { return ReadFile(LogFile()); }

}  // namespace halvern::testing
