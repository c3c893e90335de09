/*
 * Manages a service as a systemd unit file plus systemctl commands. The manager finds systemctl
 * and hands it to a connection, which creates or finds the unit file and returns a service object
 * that starts, stops, queries or deletes the unit. No state is cached about the unit: each query
 * asks systemctl again, and the file's presence in the unit directory decides whether the service
 * exists. A change to the files is followed by a daemon-reload, since systemd works from the units
 * it has loaded.
 */
#include "platform/posix/systemd_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "platform/posix/program_lookup.h"
#include "platform/posix/systemd_unit.h"
#include "platform/process.h"
#include "util/context.h"

namespace halvern::platform {
namespace {

// systemctl answers at once (the start and stop do not wait for the unit); a reload of a busy
// manager can take a while, but not forever.
constexpr auto kSystemctlTimeLimit = std::chrono::seconds(60);

util::Error osError(const std::string& op, int err) {
  return util::Error::Wrap(op, util::Error(std::generic_category().message(err)));
}

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

struct Systemctl {
  std::string program;

  // Runs one command; its standard output on success.
  util::Result<std::string> Run(const std::vector<std::string>& args, bool failureHasAnswer = false) const {
    const auto ctx = util::Context::Background().WithTimeout(kSystemctlTimeLimit);
    ProcessResult result = RunProcess(ctx, {program, args, {}});
    // Trimming drops the trailing newline, so that stateOf can compare whole words: "active\n"
    // becomes "active".
    std::string out = trimmed(result.stdOut);
    if (!result.error) return out;
    // is-active says what it found on standard output and tells "not active" by its status.
    if (failureHasAnswer && result.exitCode && !out.empty()) return out;
    std::string command = "systemctl";
    for (const auto& a : args) command += " " + a;
    // What systemctl wrote to standard error, if anything, is added to the error, as the exit
    // status alone seldom tells the cause.
    util::Error error = *result.error;
    if (std::string err = trimmed(result.stdErr); !err.empty())
      error = util::Error::Wrap(error.Text(), util::Error(err));
    return util::Wrap(command, error);
  }
};

// Maps the word printed by is-active to a service state. A failed unit counts as Stopped because
// nothing of it is active; a word not listed here is an error and is not guessed at.
util::Result<ServiceState> stateOf(const std::string& activeState) {
  if (activeState == "active" || activeState == "reloading" || activeState == "refreshing") {
    return ServiceState::Running;
  }
  if (activeState == "activating") return ServiceState::StartPending;
  if (activeState == "deactivating") return ServiceState::StopPending;
  if (activeState == "inactive" || activeState == "failed") return ServiceState::Stopped;
  return util::Fail("unexpected unit state \"" + activeState + "\"");
}

class SystemdService final : public ManagedService {
 public:
  SystemdService(Systemctl systemctl, std::string unit, std::filesystem::path file)
      : systemctl_(std::move(systemctl)), unit_(std::move(unit)), file_(std::move(file)) {}

  // Disabling comes first, while the unit file is still there for systemctl to read. If it fails,
  // the file stays and Delete can be tried again.
  util::Status Delete() override {
    if (auto s = systemctl_.Run({"disable", unit_}); !s) return util::Fail(s.error());
    std::error_code ec;
    // remove returns false without an error code when the file is already gone, and that counts as
    // done.
    if (!std::filesystem::remove(file_, ec) && ec) {
      return util::Wrap("remove " + file_.string(), util::Error(ec.message()));
    }
    if (auto s = systemctl_.Run({"daemon-reload"}); !s) return util::Fail(s.error());
    return {};
  }

  util::Status Start() override {
    if (auto s = systemctl_.Run({"start", "--no-block", unit_}); !s) return util::Fail(s.error());
    return {};
  }

  // With --no-block the command returns once the stop is queued, so the state returned may still
  // be StopPending or even Running. A caller that needs the unit stopped has to go on calling
  // Query.
  util::Result<ServiceState> SendStop() override {
    if (auto s = systemctl_.Run({"stop", "--no-block", unit_}); !s) return util::Fail(s.error());
    return Query();
  }

  util::Result<ServiceState> Query() override {
    // For a stopped unit is-active exits with a non-zero status but prints "inactive"; passing
    // true makes that an answer, which stateOf turns into Stopped.
    auto answer = systemctl_.Run({"is-active", unit_}, true);
    if (!answer) return util::Fail(answer.error());
    return stateOf(*answer);
  }

 private:
  Systemctl systemctl_;
  std::string unit_;
  std::filesystem::path file_;
};

// Creates the file only if nothing has that name: O_EXCL makes open fail on an existing file, so
// an installed unit is never overwritten.
util::Status writeNewFile(const std::filesystem::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return util::Fail(osError("write unit file " + path.string(), errno));
  std::size_t done = 0;
  // write may take only part of the text, so the loop continues from done until everything is
  // written.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close and remove, which may change errno.
      const int err = errno;
      ::close(fd);
      std::error_code ignored;
      // A partly written file must go, or O_EXCL would refuse the next attempt.
      std::filesystem::remove(path, ignored);
      return util::Fail(osError("write unit file " + path.string(), err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return util::Fail(osError("write unit file " + path.string(), errno));
  return {};
}

class SystemdConnection final : public ServiceManagerConnection {
 public:
  SystemdConnection(Systemctl systemctl, std::filesystem::path unitDir)
      : systemctl_(std::move(systemctl)), unitDir_(std::move(unitDir)) {}

  // A unit file carries no rights of its own: systemctl and polkit decide.
  util::Result<std::unique_ptr<ManagedService>> Open(std::string_view name,
                                                     ServiceAccess /*access*/) override {
    const std::string unit = UnitName(name);
    const auto file = unitDir_ / unit;
    std::error_code ec;
    // The link itself is examined, not its target, so a unit that is a symlink counts as present
    // even if the target is missing.
    const auto status = std::filesystem::symlink_status(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return util::Wrap("stat " + file.string(), util::Error(ec.message()));
    }
    if (!std::filesystem::exists(status)) return util::Fail("unit file " + file.string() + " not found");
    return std::make_unique<SystemdService>(systemctl_, unit, file);
  }

  util::Result<std::unique_ptr<ManagedService>> Create(const ServiceEntry& entry) override {
    // The text is built before anything touches the disk, so an entry that cannot be expressed as
    // a unit leaves nothing to undo.
    auto text = UnitFileText(entry);
    if (!text) return util::Fail(text.error());
    const std::string unit = UnitName(entry.name);
    const auto file = unitDir_ / unit;
    if (auto s = writeNewFile(file, *text); !s) return util::Fail(s.error());
    // systemd has to load the new file before it is enabled; enable is skipped when the reload
    // fails.
    auto enabled = systemctl_.Run({"daemon-reload"});
    if (enabled) enabled = systemctl_.Run({"enable", unit});
    if (!enabled) {
      // Half an installation would block the next attempt with "already installed".
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
      (void)systemctl_.Run({"daemon-reload"});
      // Returns the error that stopped the installation; the results of the clean-up are dropped
      // so that they cannot hide it.
      return util::Fail(enabled.error());
    }
    return std::make_unique<SystemdService>(systemctl_, unit, file);
  }

 private:
  Systemctl systemctl_;
  std::filesystem::path unitDir_;
};

class SystemdManager final : public ServiceManager {
 public:
  explicit SystemdManager(std::filesystem::path unitDir) : unitDir_(std::move(unitDir)) {}

  // systemctl is looked up on each call, so a changed PATH takes effect with the next connection.
  // An unset PATH is searched as an empty one, which has no absolute directory and gives the
  // NotFound error.
  util::Result<std::unique_ptr<ServiceManagerConnection>> Connect(bool /*forCreate*/) override {
    const char* path = std::getenv("PATH");
    auto program = LookupProgram("systemctl", path != nullptr ? path : "");
    if (!program) return util::Fail(program.error());
    return std::make_unique<SystemdConnection>(Systemctl{*program}, unitDir_);
  }

  util::Status InstallEventSource(std::string_view /*name*/) override { return {}; }
  util::Status RemoveEventSource(std::string_view /*name*/) override { return {}; }
  util::Result<bool> StartedByManager() override { return false; }

 private:
  std::filesystem::path unitDir_;
};

}  // namespace

std::unique_ptr<ServiceManager> NewSystemdManager(std::filesystem::path unitDir) {
  return std::make_unique<SystemdManager>(std::move(unitDir));
}

// A variable that is set but empty counts as unset, so the unit directory never becomes an empty
// path.
std::unique_ptr<ServiceManager> NewServiceManager() {
  const char* dir = std::getenv(kUnitDirVariable);
  return NewSystemdManager(dir != nullptr && *dir != '\0' ? dir : kDefaultUnitDir);
}

}  // namespace halvern::platform
