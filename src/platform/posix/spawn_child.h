#pragma once

#include <sys/types.h>

namespace halvern::platform {

enum class SpawnMethod {
  // posix_spawn told to close every descriptor from 3 up, where the C library can; ForkExec
  // elsewhere.
  Preferred,
  // fork, then close the descriptors and exec by hand.
  ForkExec,
};

// Starts path in a process group of its own with default signal handling, an empty signal mask,
// standard input from the null device, standard output on outFd and standard error on errFd.
// The child holds no other descriptor of the broker's: the MQTT and HTTPS connections, libcurl's
// internal sockets and the log file stay out of reach of a script and anything it leaves running.
// With cgroupProcs (an open cgroup.procs) the child first moves itself into that cgroup, so that
// everything it starts is there too; that takes ForkExec. Returns 0 and sets pid, or an errno
// value.
int SpawnChild(pid_t& pid, const char* path, char* const argv[], char* const envp[], int outFd, int errFd,
               SpawnMethod method = SpawnMethod::Preferred, int cgroupProcs = -1);

}  // namespace halvern::platform
