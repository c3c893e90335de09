#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvern::testing {

// A child program driven through its standard input, whose standard output is read line by line
// on a thread of ours and handed to onLine; its standard error goes to errorLog. On destruction
// its input is closed, it gets a moment to end by itself, then SIGTERM and SIGKILL.
class PipedProcess {
 public:
  using LineHandler = std::function<void(const std::string& line)>;

  PipedProcess(std::vector<std::string> argv, std::filesystem::path errorLog, LineHandler onLine);
  ~PipedProcess();
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  // Writes text and a line break; false once the child no longer reads.
  bool WriteLine(const std::string& text);
  std::string ErrorLog() const;

 private:
  void readLines();

  pid_t pid_ = -1;
  int input_ = -1;   // our end of the child's standard input (a socket: no SIGPIPE on send)
  int output_ = -1;  // read end of the child's standard output
  std::filesystem::path errorLog_;
  LineHandler onLine_;
  std::mutex writeMu_;
  std::thread reader_;
};

}  // namespace halvern::testing
