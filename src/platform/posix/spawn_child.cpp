/*
 * Starts a child process by one of two routes that give it the same process group, signals and
 * standard streams. One hands the whole setup to posix_spawn; the other forks, and the child does
 * the setup itself before exec. On the fork route a pipe ties the two sides together: the parent
 * waits on it until exec succeeds or the child sends an errno value. So on that route a failed
 * setup or exec comes back to the caller as an ordinary return value.
 */
#include "platform/posix/spawn_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define HALVERN_SPAWN_CLOSEFROM 1
#endif

namespace halvern::platform {
namespace {

// Signals the broker handles or ignores itself; the child starts with their default handling.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2};
// Where the descriptor limit cannot be read, descriptors below this are closed one by one.
constexpr int kAssumedMaxFd = 65536;
constexpr int kFirstClosedFd = 3;

#ifdef HALVERN_SPAWN_CLOSEFROM
int posixSpawn(pid_t& pid, const char* path, char* const argv[], char* const envp[], int outFd, int errFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added. The close from 3 up comes last because outFd and
  // errFd must still be open when they are duplicated.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, kFirstClosedFd);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t noSignals;
  sigemptyset(&noSignals);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : kDefaultSignals) sigaddset(&defaults, sig);
  // The attributes set below count only because their flags are named here. Process group 0 means
  // a new group whose id is the child's own pid.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &noSignals);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  int rc = ::posix_spawn(&pid, path, &actions, &attr, argv, envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}
#endif

// Gives the upper bound for the loop that closes descriptors one by one, cut to what an int can
// hold.
int maxFd() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kAssumedMaxFd;
  return limit.rlim_cur > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(limit.rlim_cur);
}

// From here to exec only async-signal-safe calls: other threads may have held locks at the fork.

void closeFrom(int first, int keep, int limit) {
#ifdef SYS_close_range
  // Closes the ranges on either side of keep: with first 3 and keep 7, these are 3 to 6 and 8
  // upwards. With keep 3 the first call is skipped, as its range would end before it starts. If a
  // call fails, the loop below does the work.
  if ((keep <= first || ::syscall(SYS_close_range, first, keep - 1, 0) == 0) &&
      ::syscall(SYS_close_range, keep + 1, ~0U, 0) == 0) {
    return;
  }
#endif
  for (int fd = first; fd < limit; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// Puts fd on target, open across exec.
bool moveTo(int fd, int target) {
  // dup2 onto the same descriptor changes nothing and would leave close-on-exec set, so the flag
  // is cleared by hand.
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

[[noreturn]] void reportAndExit(int report) {
  int err = errno;
  [[maybe_unused]] auto n = ::write(report, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void execChild(const char* path, char* const argv[], char* const envp[], int outFd, int errFd,
                            int report, int limit, int cgroupProcs) {
  // This comes first because closeFrom later closes cgroupProcs too.
  if (cgroupProcs >= 0 && ::write(cgroupProcs, "0", 1) != 1) reportAndExit(report);
  if (::setpgid(0, 0) != 0) reportAndExit(report);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int sig : kDefaultSignals) ::sigaction(sig, &byDefault, nullptr);
  int input = ::open("/dev/null", O_RDONLY);
  if (input < 0 || !moveTo(input, STDIN_FILENO)) reportAndExit(report);
  if (!moveTo(outFd, STDOUT_FILENO) || !moveTo(errFd, STDERR_FILENO)) reportAndExit(report);
  // The report pipe stays open so that a failing execve can still be told; its close-on-exec flag
  // closes it when execve succeeds.
  closeFrom(kFirstClosedFd, report, limit);
  sigset_t noSignals;
  sigemptyset(&noSignals);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the forked child has one thread
  ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
  ::execve(path, argv, envp);
  reportAndExit(report);
}

// The child reports a failure before exec as an errno value on a pipe that exec closes.
int forkExec(pid_t& pid, const char* path, char* const argv[], char* const envp[], int outFd, int errFd,
             int cgroupProcs) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // Read before the fork, as getrlimit is not among the async-signal-safe calls.
  const int limit = maxFd();
  // No handler of the broker's may run in the child before its signals are reset.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t child = ::fork();
  if (child == 0) execChild(path, argv, envp, outFd, errFd, report[1], limit, cgroupProcs);
  // Saved at once, since the calls that follow may change errno.
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return forkErr;
  }
  // Exec closes the child's end, so read returns 0 on success and a whole int on failure. The
  // parent's own write end has to be closed by now, or read would never see the end of the pipe.
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    // The failed child is reaped here, because the caller gets no pid to wait for.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return childErr;
  }
  pid = child;
  return 0;
}

}  // namespace

int SpawnChild(pid_t& pid, const char* path, char* const argv[], char* const envp[], int outFd, int errFd,
               SpawnMethod method, int cgroupProcs) {
#ifdef HALVERN_SPAWN_CLOSEFROM
  // The posix_spawn route has no step that enters a cgroup, so a cgroup forces the fork.
  if (method == SpawnMethod::Preferred && cgroupProcs < 0)
    return posixSpawn(pid, path, argv, envp, outFd, errFd);
#else
  (void)method;
#endif
  return forkExec(pid, path, argv, envp, outFd, errFd, cgroupProcs);
}

}  // namespace halvern::platform
