/*
 * Starts helper programs as children, reaps them, and polls ports and files to learn when they are
 * ready. PeerProcess owns one child through pid_, which is positive only while that child has not
 * been reaped; Running(), Stop() and Wait() all reset it to -1, so a process ID that the system
 * has reused is never signalled. RunProgram() is the blocking form for short commands.
 */
#include "kit/peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "kit/files.h"

extern char** environ;

namespace halvern::devkit {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

// Binding to port 0 makes the kernel choose a free port, which getsockname() then reads back. The
// socket is closed before returning so that the caller's program can bind the port itself.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind to a free port failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Each try uses a fresh socket, because a socket whose connect failed cannot portably be used
// again. Success shows that something listens on the port, not which program it is.
bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

PeerProcess::PeerProcess(std::vector<std::string> argv, std::filesystem::path logFile)
    : logFile_(std::move(logFile)) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its input gets end of file at once instead of waiting on the terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // Must follow the open of standard output, since the actions run in order and this one copies
  // that descriptor.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers refer to the strings in argv, which is held by value and outlives the spawn call.
  // The list must end with a null pointer.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Searches PATH for the program, and reports failure through its return value rather than errno.
  int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

PeerProcess::~PeerProcess() { Stop(); }

// waitpid() with WNOHANG returns 0 while the child runs. Once it has ended, this call reaps it and
// drops the status, so a later Wait() returns -1.
bool PeerProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void PeerProcess::Stop() {
  if (!Running()) return;
  ::kill(pid_, SIGTERM);
  // 100 rounds of 20 ms give the child about two seconds to leave after SIGTERM; then SIGKILL ends
  // it, and the blocking wait reaps it.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int PeerProcess::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t pid = pid_;
  // Cleared before the wait, so a later Stop(), or the one in the destructor, finds nothing to do.
  pid_ = -1;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& logFile) {
  PeerProcess p(argv, logFile);
  return p.Wait();
}

std::string PeerProcess::Log() const { return ReadFile(logFile_); }

bool WaitForFileText(const std::filesystem::path& file, const std::string& text,
                     std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // The file is checked at least once, even with a zero timeout, and text written before the call
  // counts as well.
  do {
    if (ReadFile(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

bool PeerProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitForFileText(logFile_, text, timeout);
}

}  // namespace halvern::devkit
