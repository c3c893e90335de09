#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace halvern::testing {

// Attributes a record must carry, as key and value text; matched in both record formats.
using RecordAttrs = std::vector<std::pair<std::string, std::string>>;

// A local permission of the resource catalogue: CHECKOUT of <type>/<name> runs the script.
struct LocalAction {
  std::string name;
  std::string script;  // the script's name under Scripts(); see WriteScript
};

// The configuration file of one broker run. Paths the broker writes to (cache, bootstrap scripts)
// go below the run's directory, never beside the executable.
struct BrokerConfig {
  std::string tenant = "acme";
  int bootstrapPort = 0;
  std::filesystem::path caFile;  // extra trusted CA (the stand-in's)
  std::string authenticationToken;
  std::string authenticationTokenGenerator;  // a script name under Scripts()
  std::string resourceType = "local";
  std::vector<LocalAction> permissions;
  std::vector<LocalAction> scans;
};

// The real broker executable, run as an administrator would: its configuration and scripts in a
// directory of the test, started with a clean environment, its standard output read record by
// record while it runs, stopped by signals. The destructor kills it when it is still running.
class BrokerUnderTest {
 public:
  static constexpr auto kDefaultWait = std::chrono::seconds(30);

  BrokerUnderTest(std::filesystem::path executable, std::filesystem::path dir);
  ~BrokerUnderTest();
  BrokerUnderTest(const BrokerUnderTest&) = delete;
  BrokerUnderTest& operator=(const BrokerUnderTest&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path ConfigPath() const { return dir_ / "broker-config.yml"; }
  std::filesystem::path LogFile() const { return dir_ / "logs" / "halvern-broker.log"; }
  std::filesystem::path Scripts() const { return dir_ / "scripts"; }
  std::filesystem::path Cache() const { return dir_ / "cache"; }

  // "<Scripts()>/<name>.sh": a shell script with body, executable.
  std::filesystem::path WriteScript(const std::string& name, const std::string& body) const;
  void WriteConfig(const BrokerConfig& config) const;
  void WriteConfig(const std::string& yaml) const;

  // Starts the executable with only PATH (and the sanitizers' options), HALVERN_BROKER_CONFIG,
  // HALVERN_BROKER_LOG_FILE and env.
  void Start(const std::map<std::string, std::string>& env = {});
  pid_t Pid() const { return pid_; }

  // Standard output, one record a line, as read so far.
  std::vector<std::string> Lines() const;
  // The lines from index `from` on, for readers that follow the output as it grows.
  std::vector<std::string> LinesFrom(std::size_t from) const;
  std::size_t LineCount() const;
  // The first record from line `from` on with this message and these attributes, waiting for it.
  std::optional<std::string> WaitForRecord(std::string_view message, const RecordAttrs& attrs = {},
                                           std::chrono::milliseconds timeout = kDefaultWait,
                                           std::size_t from = 0) const;
  // Waits until count such records were written; false after the timeout.
  bool WaitForRecords(std::string_view message, std::size_t count, const RecordAttrs& attrs = {},
                      std::chrono::milliseconds timeout = kDefaultWait) const;
  std::size_t CountRecords(std::string_view message, const RecordAttrs& attrs = {}) const;
  // The line index of the first matching record, or nullopt.
  std::optional<std::size_t> IndexOf(std::string_view message, const RecordAttrs& attrs = {}) const;

  void Signal(int signal) const;
  // The exit status, or 128 + the signal that ended it; nullopt while it still runs at the timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = kDefaultWait);
  bool Running();

  // Everything written so far: standard output, standard error, the log file.
  std::string Stdout() const;
  std::string Stderr() const;
  std::string LogFileText() const;

  // Whether a line holds a record of this message with these attributes (text or JSON format).
  static bool Matches(std::string_view line, std::string_view message, const RecordAttrs& attrs);
  // The value of a plain (unquoted, unescaped) text attribute of a record; empty when absent.
  static std::string AttrOf(std::string_view line, const std::string& key);

 private:
  void readOutput(int fd);
  // Waits up to timeout for the end of standard output, then stops reading it.
  void finishOutput(std::chrono::milliseconds timeout);
  std::optional<std::size_t> find(std::string_view message, const RecordAttrs& attrs, std::size_t from,
                                  std::size_t count) const;

  std::filesystem::path executable_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::optional<int> exit_;
  std::thread reader_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string partial_;
  bool outputClosed_ = false;  // the reader has ended
  bool stopReading_ = false;
};

}  // namespace halvern::testing
