#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace halvern::platform {

// Keeps together every process that one script run starts, so that all of them can be ended:
// also those that start a session of their own or whose parent has gone. What is available
// decides how (ContainChildProcesses in process.h chooses for the broker):
//
// - cgroup: each run gets a child cgroup of the broker's own cgroup v2 directory (one delegated
//   to it, as systemd's Delegate=yes does), which the script enters before it runs; ending the run
//   kills the whole cgroup.
// - subreaper: the broker is the child subreaper, so a process whose parent ends is handed to the
//   broker instead of init. Ending the run kills the script's process group and every descendant
//   still linked to it; an orphan (a child of the broker that no run started directly) is ended
//   once every run that began before it has ended (one of those started it), and reaped.
// - plain (no containment chosen, as in tests): the process group and the linked descendants.
class ProcessTree {
 public:
  // Registers a run that is about to start its script.
  ProcessTree();
  // Ends what is left of the run's cgroup or process group, removes the cgroup and ends the
  // orphans that are now known to be of ended runs. Call after the script has been reaped.
  ~ProcessTree();
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;

  // The run's open cgroup.procs, into which the child writes "0" before it runs; -1 without a
  // cgroup.
  int CgroupProcs() const { return procsFd_; }
  // Spawns through spawn (which returns 0 and sets the pid, or an errno value) and records the
  // script's pid, so that no sweep of orphans can take it for one.
  template <typename Spawn>
  int Start(pid_t& pid, Spawn&& spawn) {
    lockRegistry();
    const int rc = spawn(pid);
    if (rc == 0) started(pid);
    unlockRegistry();
    return rc;
  }
  // Kills every process of the run, the script included. Call before the script is reaped (it
  // may have ended): its pid must still be its own.
  void Kill();

 private:
  static void lockRegistry();
  static void unlockRegistry();
  void started(pid_t pid);

  std::uint64_t id_ = 0;
  pid_t pid_ = -1;
  int procsFd_ = -1;
  std::string cgroup_;
  // Kill's sweep ran after the script had exited and found no child but live runs' scripts: the
  // run left nothing behind for the sweep at its end.
  bool leftNothing_ = false;
};

}  // namespace halvern::platform
