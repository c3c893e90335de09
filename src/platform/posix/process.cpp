#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/environment.h"
#include "platform/posix/process_tree.h"
#include "platform/posix/program_lookup.h"
#include "platform/posix/spawn_child.h"

extern char** environ;

namespace halvern::platform {
namespace {

// A script downloaded a moment ago can still be open for writing in a child that another thread is
// starting at that instant (the child drops the descriptor at its exec); starting the script then
// fails with ETXTBSY for a moment, so such a start is tried again a few times.
constexpr int kTextBusyRetries = 5;
constexpr auto kTextBusyPause = std::chrono::milliseconds(10);

using Clock = std::chrono::steady_clock;

// After the process group has been killed, output that is still arriving (from a process that
// left the group) is read for this long at most, so that nothing can keep the caller waiting.
constexpr auto kDrainAfterKill = std::chrono::seconds(2);
// Without a process descriptor, the child's end is noticed by checking this often.
constexpr int kExitCheckMillis = 20;
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

std::string errnoText(int err) {
  std::string text = std::error_code(err, std::generic_category()).message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int Get() const { return fd_; }
  bool Open() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

util::Status makePipe(Fd& readEnd, Fd& writeEnd, int flags = 0) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | flags) != 0) return util::Fail("create pipe: " + errnoText(errno));
  readEnd.Reset(fds[0]);
  writeEnd.Reset(fds[1]);
  return {};
}

// A pipe written once when the context ends, so that poll wakes up. The context's callback may
// run on another thread after the run has finished, so it keeps the pipe alive itself.
struct Wakeup {
  Fd readEnd;
  Fd writeEnd;
  void Signal() const {
    char byte = 1;
    [[maybe_unused]] auto n = ::write(writeEnd.Get(), &byte, 1);
  }
};

int openProcessFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

bool exitedWithoutReaping(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

util::Result<pid_t> spawn(const std::string& path, const ProcessSpec& spec, int outFd, int errFd,
                          ProcessTree& tree) {
  std::vector<std::string> argv;
  argv.reserve(spec.args.size() + 1);
  argv.push_back(spec.program);
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  auto argvPointers = pointersTo(argv);

  std::vector<std::string> env;
  std::vector<char*> envPointers;
  char** envp = environ;
  if (!spec.extraEnv.empty() || spec.withholdEnv) {
    std::vector<std::string> inherited;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) inherited.emplace_back(*e);
    env = MergeEnvironment(inherited, spec.extraEnv, /*ignoreCase=*/false, spec.withholdEnv);
    envPointers = pointersTo(env);
    envp = envPointers.data();
  }

  pid_t pid = -1;
  int rc = 0;
  for (int attempt = 0;; ++attempt) {
    rc = tree.Start(pid, [&](pid_t& started) {
      return SpawnChild(started, path.c_str(), argvPointers.data(), envp, outFd, errFd,
                        SpawnMethod::Preferred, tree.CgroupProcs());
    });
    if (rc != ETXTBSY || attempt == kTextBusyRetries) break;
    std::this_thread::sleep_for(kTextBusyPause * (attempt + 1));
  }
  if (rc != 0) return util::Fail("start \"" + spec.program + "\": " + errnoText(rc));
  return pid;
}

// One output stream of the child: what is kept of it and how much came in all.
struct Capture {
  std::string& kept;
  std::uint64_t& total;
  std::size_t limit;
};

// Appends what is ready on fd, up to the capture's limit; closes fd at the end of the stream.
// Returns false on a read error.
bool readInto(Fd& fd, Capture capture, std::string& chunk, std::optional<util::Error>& ioError,
              const char* stream) {
  chunk.resize(kReadChunk);
  ssize_t n = ::read(fd.Get(), chunk.data(), kReadChunk);
  int err = errno;
  if (n > 0) {
    const auto got = static_cast<std::size_t>(n);
    capture.total += got;
    const std::size_t room = capture.limit - std::min(capture.limit, capture.kept.size());
    capture.kept.append(chunk.data(), std::min(got, room));
    return true;
  }
  if (n < 0 && (err == EINTR || err == EAGAIN)) return true;
  fd.Close();
  if (n < 0) {
    if (!ioError) ioError = util::Error(std::string("read ") + stream + ": " + errnoText(err));
    return false;
  }
  return true;
}

std::string signalName(int sig) {
#ifdef __GLIBC__
  const char* description = ::sigdescr_np(sig);  // strsignal shares one buffer between threads
#else
  const char* description = ::strsignal(sig);
#endif
  std::string name = description != nullptr ? description : "signal " + std::to_string(sig);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

ProcessResult RunProcess(const util::Context& ctx, const ProcessSpec& spec) {
  ProcessResult result;
  if (auto err = ctx.Err()) {
    result.error = *err;
    return result;
  }
  const char* pathVar = std::getenv("PATH");
  auto path = LookupProgram(spec.program, pathVar != nullptr ? pathVar : "");
  if (!path) {
    result.error = path.error();
    return result;
  }

  Fd outRead, outWrite, errRead, errWrite;
  auto wakeup = std::make_shared<Wakeup>();
  if (auto s = makePipe(wakeup->readEnd, wakeup->writeEnd, O_NONBLOCK); !s) {
    result.error = s.error();
    return result;
  }
  if (auto s = makePipe(outRead, outWrite); !s) {
    result.error = s.error();
    return result;
  }
  if (auto s = makePipe(errRead, errWrite); !s) {
    result.error = s.error();
    return result;
  }

  ProcessTree tree;
  auto pid = spawn(*path, spec, outWrite.Get(), errWrite.Get(), tree);
  outWrite.Close();
  errWrite.Close();
  if (!pid) {
    result.error = pid.error();
    return result;
  }

  Fd processFd(openProcessFd(*pid));
  auto onDone = ctx.OnDone([wakeup] { wakeup->Signal(); });

  std::string chunk;
  bool exited = false;
  bool killed = false;
  Clock::time_point drainUntil{};
  std::optional<util::Error> ioError;
  while (outRead.Open() || errRead.Open() || !exited) {
    if (killed && exited && Clock::now() >= drainUntil) break;
    int drain = -1;
    if (killed) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(drainUntil - Clock::now()).count();
      if (left > 0) {
        drain = static_cast<int>(left);
      } else {
        // The streams have had their time; a child slow to die (in uninterruptible sleep) must
        // not turn this loop into a busy wait, so only its end is awaited now.
        outRead.Close();
        errRead.Close();
      }
    }
    std::array<pollfd, 4> fds{};
    fds[0] = {outRead.Get(), POLLIN, 0};
    fds[1] = {errRead.Get(), POLLIN, 0};
    fds[2] = {killed ? -1 : wakeup->readEnd.Get(), POLLIN, 0};
    fds[3] = {exited ? -1 : processFd.Get(), POLLIN, 0};
    int timeout = -1;
    if (!exited && !processFd.Open()) timeout = kExitCheckMillis;
    if (drain >= 0) timeout = timeout < 0 ? drain : std::min(timeout, drain);
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      if (!ioError) ioError = util::Error("poll: " + errnoText(errno));
      tree.Kill();
      killed = true;
      drainUntil = Clock::now();
    }
    if (n > 0) {
      if (fds[0].revents != 0) {
        readInto(outRead, {result.stdOut, result.stdOutBytes, spec.maxStdOut}, chunk, ioError, "stdout");
      }
      if (fds[1].revents != 0) {
        readInto(errRead, {result.stdErr, result.stdErrBytes, spec.maxStdErr}, chunk, ioError, "stderr");
      }
      if (fds[2].revents != 0 && !killed) {
        tree.Kill();
        killed = true;
        drainUntil = Clock::now() + kDrainAfterKill;
      }
      if (fds[3].revents != 0) exited = true;
    }
    if (!exited && !processFd.Open()) exited = exitedWithoutReaping(*pid);
    if (exited && !killed) {
      // The child is done; what it left running goes with it (it is unreaped, so its pid is still
      // its own), and output still arriving is read for a moment at most.
      tree.Kill();
      killed = true;
      drainUntil = Clock::now() + kDrainAfterKill;
    }
  }
  onDone.reset();

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(*pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    result.error = util::Error("wait: " + errnoText(errno));
  } else if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
    if (*result.exitCode != 0) result.error = util::Error("exit status " + std::to_string(*result.exitCode));
  } else if (WIFSIGNALED(status)) {
    result.exitCode = -1;
    result.error = util::Error("signal: " + signalName(WTERMSIG(status)));
  }
  if (ioError && !result.error) {
    result.exitCode.reset();
    result.error = ioError;
  }
  return result;
}

}  // namespace halvern::platform
