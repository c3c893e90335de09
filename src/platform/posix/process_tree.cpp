#include "platform/posix/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "platform/process.h"

namespace halvern::platform {
namespace {

using Ticks = std::uint64_t;

// How long the removal of a run's cgroup waits for its killed processes to be gone.
constexpr auto kCgroupEmptyWait = std::chrono::seconds(2);
constexpr auto kCgroupPoll = std::chrono::milliseconds(5);

enum class Mode { Plain, Subreaper, Cgroup };

std::atomic<Mode> mode{Mode::Plain};
std::string cgroupParent;  // set once, before mode becomes Cgroup

struct Run {
  Ticks start = 0;
  pid_t pid = -1;
};

// The runs under way; its lock also covers a spawn and the recording of its pid.
struct Registry {
  std::recursive_mutex mu;
  std::uint64_t next = 1;
  std::map<std::uint64_t, Run> runs;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Process start times count clock ticks since boot.
Ticks nowTicks() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  static const auto kHz = static_cast<Ticks>(::sysconf(_SC_CLK_TCK));
  return static_cast<Ticks>(ts.tv_sec) * kHz + static_cast<Ticks>(ts.tv_nsec) * kHz / 1000000000;
}

struct Stat {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  Ticks start = 0;
};

std::optional<Stat> readStat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(n));
  // The command name may hold anything, ")" included: the fields follow its last ")".
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  text.remove_prefix(close + 1);
  Stat stat{.pid = pid};
  int field = 2;  // the name was field 2
  while (!text.empty()) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    const auto end = std::min(text.find(' '), text.size());
    const std::string_view value = text.substr(0, end);
    ++field;
    if (field == 3) stat.state = value.empty() ? '?' : value.front();
    if (field == 4) std::from_chars(value.data(), value.data() + value.size(), stat.ppid);
    if (field == 5) std::from_chars(value.data(), value.data() + value.size(), stat.pgrp);
    if (field == 22) {
      std::from_chars(value.data(), value.data() + value.size(), stat.start);
      return stat;
    }
    text.remove_prefix(end);
  }
  return std::nullopt;
}

std::vector<Stat> allProcesses() {
  std::vector<Stat> all;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return all;
  while (const dirent* entry = ::readdir(dir)) {
    int pid = 0;
    const char* name = entry->d_name;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
    if (ec != std::errc() || *end != '\0' || pid <= 0) continue;
    if (auto stat = readStat(pid)) all.push_back(*stat);
  }
  ::closedir(dir);
  return all;
}

// The broker's own children, from the list the kernel keeps per thread (an orphan is adopted by
// any of the subreaper's threads): a few reads, where the whole process table costs three system
// calls per process on the machine. None when the kernel keeps no such list.
std::optional<std::vector<Stat>> ownChildren() {
  if (::access("/proc/thread-self/children", R_OK) != 0) return std::nullopt;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return std::nullopt;
  std::vector<Stat> children;
  std::string pids;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/children";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // a thread that has just ended, and its list with it
    pids.clear();
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) pids.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    const char* at = pids.data();
    const char* end = at + pids.size();
    while (at < end) {
      int pid = 0;
      auto [next, ec] = std::from_chars(at, end, pid);
      if (ec == std::errc() && pid > 0) {
        if (auto stat = readStat(pid)) children.push_back(*stat);
      }
      at = next == at ? at + 1 : next;
    }
  }
  ::closedir(tasks);
  return children;
}

// Kills pid, its process group when it leads one, and every process descended from it.
void killTree(pid_t root, const std::vector<Stat>& all) {
  std::vector<pid_t> pending{root};
  std::set<pid_t> seen{root};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    ::kill(pid, SIGKILL);
    for (const auto& s : all) {
      if (s.pid == pid && s.pgrp == pid) ::kill(-pid, SIGKILL);
      if (s.ppid == pid && seen.insert(s.pid).second) pending.push_back(s.pid);
    }
  }
}

// Ends the broker's children that no run under way can have started, and reaps those that ended.
// Only with the broker as subreaper: then every child that is not a run's script is an orphan.
// The run `ending` (0: none) counts as ended already. True when it found no child but the scripts
// of runs under way.
bool sweepOrphans(std::uint64_t ending) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const pid_t self = ::getpid();
  // The whole table only when a tree is to be killed, or when the kernel lists no children.
  std::optional<std::vector<Stat>> all;
  auto children = ownChildren();
  if (!children) {
    all = allProcesses();
    children = *all;
  }
  bool none = true;
  for (const auto& s : *children) {
    if (s.ppid != self) continue;
    bool script = false;
    bool mayBeLive = false;
    for (const auto& [id, run] : r.runs) {
      if (run.pid == s.pid) script = mayBeLive = true;             // a script: its run reaps it
      if (id != ending && run.start <= s.start) mayBeLive = true;  // perhaps started by that run
    }
    none = none && script;
    if (mayBeLive) continue;
    if (s.state == 'Z') {
      ::waitpid(s.pid, nullptr, WNOHANG);
    } else {
      if (!all) all = allProcesses();
      killTree(s.pid, *all);
    }
  }
  return none;
}

bool writeText(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::optional<std::string> ownCgroupDirectory() {
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(cgroups, line)) {
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  }
  if (path.empty() || path == "/") return std::nullopt;  // the root is nobody's own
  std::ifstream mounts("/proc/self/mountinfo");
  while (std::getline(mounts, line)) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    // Fields: id parent major:minor root mount-point ...
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (fields.size() < 5 && at < dash) {
      const auto end = std::min(line.find(' ', at), dash);
      fields.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    if (fields.size() < 5) continue;
    const std::string& root = fields[3];
    if (root != "/" && path.rfind(root, 0) != 0) continue;
    std::string dir = fields[4] + (root == "/" ? path : path.substr(root.size()));
    if (::access((dir + "/cgroup.procs").c_str(), W_OK) == 0) return dir;
  }
  return std::nullopt;
}

}  // namespace

void ContainChildProcesses() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto dir = ownCgroupDirectory()) {
      cgroupParent = *dir;
      mode = Mode::Cgroup;
      logging::Info("Scripts run in cgroups of their own", {{"path", cgroupParent}});
      return;
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {
      mode = Mode::Subreaper;
      logging::Info("Scripts run with the broker as their subreaper; no delegated cgroup found");
    }
  });
}

ProcessTree::ProcessTree() {
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    id_ = r.next++;
    r.runs[id_] = Run{.start = nowTicks()};
  }
  if (mode != Mode::Cgroup) return;
  std::string dir = cgroupParent + "/halvern-run-" + std::to_string(::getpid()) + "-" + std::to_string(id_);
  if (::mkdir(dir.c_str(), 0755) != 0) {
    logging::Warn("Unable to create a cgroup for a script; it runs without",
                  {{"path", dir}, {"error", std::error_code(errno, std::generic_category()).message()}});
    return;
  }
  procsFd_ = ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  if (procsFd_ < 0) {
    ::rmdir(dir.c_str());
    return;
  }
  cgroup_ = std::move(dir);
}

void ProcessTree::lockRegistry() { registry().mu.lock(); }
void ProcessTree::unlockRegistry() { registry().mu.unlock(); }

void ProcessTree::started(pid_t pid) {
  pid_ = pid;
  registry().runs[id_].pid = pid;
}

void ProcessTree::Kill() {
  if (!cgroup_.empty()) {
    if (writeText(cgroup_ + "/cgroup.kill", "1")) return;
    // Before Linux 5.14: every member by name, until none is left to start another.
    for (int round = 0; round < 100; ++round) {
      std::ifstream procs(cgroup_ + "/cgroup.procs");
      bool any = false;
      for (int pid = 0; procs >> pid;) {
        any = true;
        ::kill(pid, SIGKILL);
      }
      if (!any) return;
    }
    return;
  }
  if (pid_ <= 0) return;
  // The group's id stays taken while any member lives, so this never reaches a stranger.
  ::kill(-pid_, SIGKILL);
  // A script that has ended has no children left: they went to the subreaper (and are swept
  // below) or to init.
  const auto stat = readStat(pid_);
  if (stat && stat->state != 'Z') killTree(pid_, allProcesses());
  // A script that has exited handed its children to the broker as it exited, before it could be
  // seen to: a sweep after that which finds none has nothing of this run's to wait for.
  if (mode == Mode::Subreaper) leftNothing_ = sweepOrphans(id_) && stat && stat->state == 'Z';
}

ProcessTree::~ProcessTree() {
  // The script has been reaped: its pid may be another process's by now, so only the cgroup is
  // killed again (what was left of the process group went when the script ended).
  if (!cgroup_.empty()) Kill();
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.runs.erase(id_);
  }
  if (!cgroup_.empty()) {
    ::close(procsFd_);
    const auto until = std::chrono::steady_clock::now() + kCgroupEmptyWait;
    while (::rmdir(cgroup_.c_str()) != 0 && errno == EBUSY && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(kCgroupPoll);
    }
  }
  // Else once more: orphans that runs under way kept from Kill's sweep, zombies of those it killed.
  if (mode == Mode::Subreaper && !leftNothing_) sweepOrphans(0);
}

}  // namespace halvern::platform
