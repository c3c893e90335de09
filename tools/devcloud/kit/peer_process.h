#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace halvern::devkit {

// A loopback TCP port that was free a moment ago.
int FreeLoopbackPort();

// True once something accepts TCP connections on 127.0.0.1:port, false after the timeout.
bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// True once the file contains text, false after the timeout.
bool WaitForFileText(const std::filesystem::path& file, const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs a program to completion; its output goes to logFile. Returns the exit status (-1 on signal).
int RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& logFile);

// A real peer program (mosquitto, tinyproxy, openssl s_server ...) run as a child.
// Its standard output and error go to logFile. Stopped (SIGTERM, then SIGKILL) on destruction.
class PeerProcess {
 public:
  PeerProcess(std::vector<std::string> argv, std::filesystem::path logFile);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t Pid() const { return pid_; }
  bool Running();
  void Stop();
  // Waits for the program to end; its exit status, or -1 when a signal ended it.
  int Wait();
  std::string Log() const;
  // Waits until the log contains text; false after the timeout.
  bool WaitForLog(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path logFile_;
};

}  // namespace halvern::devkit
