/*
 * Runs a child program over two channels: a socket pair for its input, written under a lock, and a
 * pipe for its output, which a separate thread splits into lines for the callback. The callback
 * therefore runs on that thread, not on the caller's. Shutdown has a fixed order: end the input,
 * wait for or kill the child, then join the reader, which stops when the output ends.
 */
#include "support/piped_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "support/temp_dir.h"

extern char** environ;

namespace halvern::testing {
namespace {

constexpr auto kGraceToEnd = std::chrono::seconds(3);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// True once the child has ended (and is reaped), false when it still runs after the wait.
bool reaped(pid_t pid, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  // The child is checked before the clock, so it is polled at least once even with a zero wait.
  do {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(kPollInterval);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

}  // namespace

PipedProcess::PipedProcess(std::vector<std::string> argv, std::filesystem::path errorLog, LineHandler onLine)
    : errorLog_(std::move(errorLog)), onLine_(std::move(onLine)) {
  int in[2];
  int out[2];
  // Close-on-exec keeps these descriptors out of any child, while the dup2 copies made below for
  // standard input and output lack the flag and survive the exec.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
    throw std::runtime_error("socketpair failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorLog_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[1]);
  ::close(out[1]);
  input_ = in[0];
  output_ = out[0];
  // A constructor that throws runs no destructor, so our two ends are closed by hand.
  if (rc != 0) {
    ::close(input_);
    ::close(output_);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  // Started last, once output_ is set and nothing after it can throw; destroying a joinable thread
  // would end the program.
  reader_ = std::thread([this] { readLines(); });
}

PipedProcess::~PipedProcess() {
  {
    std::lock_guard lock(writeMu_);
    ::shutdown(input_, SHUT_WR);
  }
  if (!reaped(pid_, kGraceToEnd)) {
    ::kill(pid_, SIGTERM);
    if (!reaped(pid_, kGraceToEnd)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  reader_.join();
  ::close(input_);
  ::close(output_);
}

bool PipedProcess::WriteLine(const std::string& text) {
  const std::string line = text + "\n";
  // Held for the whole line, since one send may take just part of it and another thread's line
  // could otherwise land in between.
  std::lock_guard lock(writeMu_);
  std::size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = ::send(input_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string PipedProcess::ErrorLog() const { return ReadFile(errorLog_); }

void PipedProcess::readLines() {
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // Reading "ab\ncd" hands on "ab" and sets start to 3; the erase below then leaves "cd" to be
    // joined with the next read.
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      onLine_(pending.substr(start, end - start));
      start = end + 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) onLine_(pending);
}

}  // namespace halvern::testing
