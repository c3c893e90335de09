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
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

std::vector<std::string> argumentVector(const ProcessSpec& spec) {
  std::vector<std::string> argv;
  argv.reserve(spec.args.size() + 1);
  argv.push_back(spec.program);
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  return argv;
}

// Empty when the child is to inherit the broker's environment as it is.
std::optional<std::vector<std::string>> childEnvironment(const ProcessSpec& spec) {
  if (spec.extraEnv.empty() && !spec.withholdEnv) return std::nullopt;
  std::vector<std::string> inherited;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) inherited.emplace_back(*e);
  return MergeEnvironment(inherited, spec.extraEnv, /*ignoreCase=*/false, spec.withholdEnv);
}

// Returns 0 or the errno value of the last attempt.
int startChild(ProcessTree& tree, pid_t& pid, const std::string& path, char* const argv[], char* const envp[],
               int outFd, int errFd) {
  for (int attempt = 0;; ++attempt) {
    const int rc = tree.Start(pid, [&](pid_t& started) {
      return SpawnChild(started, path.c_str(), argv, envp, outFd, errFd, SpawnMethod::Preferred,
                        tree.CgroupProcs());
    });
    if (rc != ETXTBSY || attempt == kTextBusyRetries) return rc;
    std::this_thread::sleep_for(kTextBusyPause * (attempt + 1));
  }
}

util::Result<pid_t> spawn(const std::string& path, const ProcessSpec& spec, int outFd, int errFd,
                          ProcessTree& tree) {
  auto argv = argumentVector(spec);
  auto argvPointers = pointersTo(argv);
  auto env = childEnvironment(spec);
  std::vector<char*> envPointers;
  char** envp = environ;
  if (env) {
    envPointers = pointersTo(*env);
    envp = envPointers.data();
  }
  pid_t pid = -1;
  const int rc = startChild(tree, pid, path, argvPointers.data(), envp, outFd, errFd);
  if (rc != 0) return util::Fail("start \"" + spec.program + "\": " + errnoText(rc));
  return pid;
}

// The pipes of one run. The write ends of the output pipes are the child's, closed here once it
// has been started.
struct RunPipes {
  Fd outRead;
  Fd outWrite;
  Fd errRead;
  Fd errWrite;
  std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
};

util::Status openPipes(RunPipes& pipes) {
  if (auto s = makePipe(pipes.wakeup->readEnd, pipes.wakeup->writeEnd, O_NONBLOCK); !s) return s;
  if (auto s = makePipe(pipes.outRead, pipes.outWrite); !s) return s;
  return makePipe(pipes.errRead, pipes.errWrite);
}

// One output stream of the child: what is kept of it and how much came in all.
struct Capture {
  std::string& kept;
  std::uint64_t& total;
  std::size_t limit;
};

// Room for one read, left uninitialised and made at the first read: most children write a line
// or nothing, so neither zero-filling nor touching 64 KiB pays.
class ReadBuffer {
 public:
  char* Get() {
    if (!bytes_) bytes_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
    return bytes_.get();
  }

 private:
  std::unique_ptr<char[]> bytes_;
};

// Appends what is ready on fd, up to the capture's limit; closes fd at the end of the stream.
// Returns false on a read error.
bool readInto(Fd& fd, Capture capture, ReadBuffer& chunk, std::optional<util::Error>& ioError,
              const char* stream) {
  char* buffer = chunk.Get();
  ssize_t n = ::read(fd.Get(), buffer, kReadChunk);
  int err = errno;
  if (n > 0) {
    const auto got = static_cast<std::size_t>(n);
    capture.total += got;
    const std::size_t room = capture.limit - std::min(capture.limit, capture.kept.size());
    capture.kept.append(buffer, std::min(got, room));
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

// Reads the child's output while it runs. When the context ends or the child does, it ends the
// child's process tree and reads what still arrives for a moment at most.
class ChildWatch {
 public:
  ChildWatch(pid_t pid, ProcessTree& tree, RunPipes& pipes, const ProcessSpec& spec, ProcessResult& result)
      : pid_(pid),
        tree_(tree),
        outRead_(pipes.outRead),
        errRead_(pipes.errRead),
        wakeup_(*pipes.wakeup),
        processFd_(openProcessFd(pid)),
        out_{result.stdOut, result.stdOutBytes, spec.maxStdOut},
        err_{result.stdErr, result.stdErrBytes, spec.maxStdErr} {}

  // Returns the first error in reading the output, if any.
  std::optional<util::Error> Run() {
    while (outRead_.Open() || errRead_.Open() || !exited_) {
      if (killed_ && exited_ && Clock::now() >= drainUntil_) break;
      const int timeout = pollTimeout();
      std::array<pollfd, 4> fds{};
      fds[0] = {outRead_.Get(), POLLIN, 0};
      fds[1] = {errRead_.Get(), POLLIN, 0};
      fds[2] = {killed_ ? -1 : wakeup_.readEnd.Get(), POLLIN, 0};
      fds[3] = {exited_ ? -1 : processFd_.Get(), POLLIN, 0};
      const int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) {
        if (!ioError_) ioError_ = util::Error("poll: " + errnoText(errno));
        killTree(Clock::now());
      }
      if (n > 0) handleEvents(fds);
      noteExit();
    }
    return ioError_;
  }

 private:
  // Once the tree has been killed, the streams are read until the drain time is over.
  int pollTimeout() {
    int drain = -1;
    if (killed_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(drainUntil_ - Clock::now()).count();
      if (left > 0) {
        drain = static_cast<int>(left);
      } else {
        // The streams have had their time; a child slow to die (in uninterruptible sleep) must
        // not turn this loop into a busy wait, so only its end is awaited now.
        outRead_.Close();
        errRead_.Close();
      }
    }
    int timeout = -1;
    if (!exited_ && !processFd_.Open()) timeout = kExitCheckMillis;
    if (drain >= 0) timeout = timeout < 0 ? drain : std::min(timeout, drain);
    return timeout;
  }

  void handleEvents(const std::array<pollfd, 4>& fds) {
    readReady(fds[0].revents, outRead_, out_, "stdout");
    readReady(fds[1].revents, errRead_, err_, "stderr");
    if (fds[2].revents != 0 && !killed_) killTree(Clock::now() + kDrainAfterKill);
    if (fds[3].revents != 0) exited_ = true;
  }

  // A pipe that reports only its hang-up is empty and has no writer left: its end needs no read.
  void readReady(short revents, Fd& fd, Capture capture, const char* stream) {
    if (revents == POLLHUP) {
      fd.Close();
    } else if (revents != 0) {
      readInto(fd, capture, chunk_, ioError_, stream);
    }
  }

  void noteExit() {
    if (!exited_ && !processFd_.Open()) exited_ = exitedWithoutReaping(pid_);
    if (exited_ && !killed_) {
      // The child is done; what it left running goes with it (it is unreaped, so its pid is still
      // its own), and output still arriving is read for a moment at most.
      killTree(Clock::now() + kDrainAfterKill);
    }
  }

  void killTree(Clock::time_point drainUntil) {
    tree_.Kill();
    killed_ = true;
    drainUntil_ = drainUntil;
  }

  pid_t pid_;
  ProcessTree& tree_;
  Fd& outRead_;
  Fd& errRead_;
  const Wakeup& wakeup_;
  Fd processFd_;
  Capture out_;
  Capture err_;
  ReadBuffer chunk_;
  bool exited_ = false;
  bool killed_ = false;
  Clock::time_point drainUntil_{};
  std::optional<util::Error> ioError_;
};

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

// Reaps the child and records how it ended.
void collectExit(pid_t pid, ProcessResult& result) {
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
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
}

ProcessResult failure(util::Error error) {
  ProcessResult result;
  result.error = std::move(error);
  return result;
}

}  // namespace

ProcessResult RunProcess(const util::Context& ctx, const ProcessSpec& spec) {
  if (auto err = ctx.Err()) return failure(*err);
  const char* pathVar = std::getenv("PATH");
  auto path = LookupProgram(spec.program, pathVar != nullptr ? pathVar : "");
  if (!path) return failure(path.error());
  RunPipes pipes;
  if (auto s = openPipes(pipes); !s) return failure(s.error());

  ProcessTree tree;
  auto pid = spawn(*path, spec, pipes.outWrite.Get(), pipes.errWrite.Get(), tree);
  pipes.outWrite.Close();
  pipes.errWrite.Close();
  if (!pid) return failure(pid.error());

  ProcessResult result;
  ChildWatch watch(*pid, tree, pipes, spec, result);
  auto onDone = ctx.OnDone([wakeup = pipes.wakeup] { wakeup->Signal(); });
  auto ioError = watch.Run();
  onDone.reset();

  collectExit(*pid, result);
  if (ioError && !result.error) {
    result.exitCode.reset();
    result.error = ioError;
  }
  return result;
}

}  // namespace halvern::platform
