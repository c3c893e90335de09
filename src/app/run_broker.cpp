#include "app/run_broker.h"

#include <fmt/format.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/assembly.h"
#include "app/console.h"
#include "app/folders.h"
#include "app/service_host.h"
#include "app/uuid.h"
#include "config/config.h"
#include "config/version.h"
#include "executor/upload_action_executor.h"
#include "logging/decoded_env.h"
#include "logging/level.h"
#include "logging/logger.h"
#include "logging/quote.h"
#include "logging/setup.h"
#include "logging/status_board.h"
#include "platform/executable_path.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "script/partial_downloads.h"
#include "util/utf8_path.h"

namespace halvern::app {
namespace {

constexpr char kConfigVariable[] = "HALVERN_BROKER_CONFIG";
constexpr char kDefaultConfigPath[] = "config/broker-config.yml";
constexpr char kLevelVariable[] = "HALVERN_BROKER_LOG_LEVEL";
constexpr char kDecodedEnvVariable[] = "HALVERN_BROKER_LOG_DECODED_ENVIRONMENT";

}  // namespace

// Every relative path (configuration, log file, caches) is taken from the executable's directory,
// wherever the program was started from. A failure leaves the working directory as it was.
void ChangeToExecutableDirectory() {
  auto exe = platform::ExecutablePath();
  if (!exe) return;
  auto dir = exe->parent_path();
  if (dir.empty()) return;
  std::error_code ignored;
  std::filesystem::current_path(dir, ignored);
}

namespace {

// Values beyond int only mean "very large"; below 1 the logging set-up takes its default.
int toInt(std::int64_t value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < 0) return 0;
  return static_cast<int>(value);
}

// The folder of the log file, as the logging set-up resolves it.
std::filesystem::path logFolder(const config::LoggingConfig& lc) {
  return util::FromUtf8(lc.file.empty() ? logging::kDefaultLogFile : lc.file).parent_path();
}

void setUpLogging(const config::LoggingConfig& lc) {
  auto parsed = logging::ParseLevel(lc.level);
  logging::Level level = parsed.level;
  if (!parsed.status) {
    PrintErr(fmt::format("invalid {}={}, defaulting to INFO: {}\n", kLevelVariable, logging::Quoted(lc.level),
                         parsed.status.error().Text()));
    level = logging::Level::Info;
  }
  logging::Setup(level, lc.file, lc.format == "json", toInt(lc.maxSizeMB), toInt(lc.maxAgeDays),
                 toInt(lc.totalSizeCapMB));

  logging::SetLogDecodedEnvironment(lc.logDecodedEnvironment);
  if (lc.logDecodedEnvironment) {
    logging::Info(
        "Decoded environment variable logging is enabled; broker request environment values will be written "
        "to the log in plaintext",
        {{"setting", kDecodedEnvVariable}});
  }
}

// Set once the records reach their configured sinks; before that they would only repeat the
// standard error line.
std::atomic<bool> loggingReady{false};

}  // namespace

void ReportStartupFailure(std::string_view stderrLine, std::string_view error) {
  PrintErr(stderrLine);
  if (loggingReady.load()) logging::Error("Broker start-up failed", {{"error", error}});
}

int ReportFatalStartupError(const util::Error& error) {
  const std::string text = error.Text();
  ReportStartupFailure(text + "\n", text);
  return kFatalStartupStatus;
}

std::filesystem::path StatusFilePath(const config::LoggingConfig& logging) {
  return logFolder(logging) / logging::status::kFileName;
}

// Taken as given, not trimmed: a path may legitimately carry spaces.
std::string ConfigPath() {
  auto value = util::GetEnv(kConfigVariable);
  if (value && !value->empty()) return *value;
  return kDefaultConfigPath;
}

namespace {

// The run identifier, the start record, the checks an operator needs to hear of at once, the
// folders and the status file, and what a crash left half-written in the cache or what was never
// uploaded (no download or upload runs yet). Fails when no identifier can be made.
util::Status prepareRun(config::Config& cfg, const config::LoggingConfig& logging) {
  if (cfg.runInstanceID.empty()) {
    auto id = GenerateUUID();
    if (!id) return util::Wrap("generate run instance identifier", id.error());
    cfg.runInstanceID = *id;
  }
  logging::Info("Halvern broker starting", {{"version", config::BrokerVersion()},
                                            {"configVersion", cfg.version},
                                            {"runInstanceID", cfg.runInstanceID}});
  if (auto tenant = config::CheckTenant(cfg.bootstrap.tenantSubdomain); !tenant) {
    // Every bootstrap would fail; said once here, in words an operator can act on.
    logging::Error("Tenant subdomain cannot be used",
                   {{"tenant", cfg.bootstrap.tenantSubdomain}, {"error", tenant.error()}});
  }
  PrepareFolders({cfg.GetCachePath(), logFolder(logging)});
  logging::status::Open(StatusFilePath(logging), config::BrokerVersion(), cfg.runInstanceID);
  script::RemovePartialDownloads(cfg.GetCachePath());
  executor::RemoveStaleScanOutputs(cfg.GetCachePath());
  return {};
}

// The whole start-up runs as the service: one that fails ends the service with its reason in the
// event log and a failure exit code, where failing before the dispatcher ran would leave the
// manager waiting for a service that never reports.
util::Status runServiceBroker(const std::string& path, const config::LoggingConfig& logging,
                              const util::Context& ctx) {
  try {
    auto cfg = config::Load(path);
    if (!cfg && cfg.error().Is(util::ErrorKind::Fatal)) return util::Fail(cfg.error());
    if (!cfg) return util::Wrap("failed to load config", cfg.error());
    if (auto prepared = prepareRun(*cfg, logging); !prepared) return prepared;
    return AssembleAndRunWithContext(*cfg, ctx);
  } catch (const std::exception& e) {
    return util::Fail(e.what());
  }
}

}  // namespace

int RunBroker() {
  platform::BoundMemoryArenas();
  ChangeToExecutableDirectory();
  const std::string path = ConfigPath();
  const config::LoggingConfig loggingConfig = config::LoadLoggingConfig(path, config::ProcessEnv());
  setUpLogging(loggingConfig);
  platform::ContainChildProcesses();
  loggingReady = true;

  auto isService = platform::NewServiceControl()->IsWindowsService();
  if (!isService) {
    logging::Warn("Could not detect Windows service context; assuming foreground",
                  {{"error", isService.error()}});
  } else if (*isService) {
    auto served = RunService([path, loggingConfig](const util::Context& ctx) {
      return runServiceBroker(path, loggingConfig, ctx);
    });
    if (!served) {
      logging::Error("Windows service exited with error", {{"error", served.error()}});
      return 1;
    }
    return 0;
  }

  auto cfg = config::Load(path);
  if (!cfg && cfg.error().Is(util::ErrorKind::Fatal)) return ReportFatalStartupError(cfg.error());
  if (!cfg) {
    const std::string error = "failed to load config: " + cfg.error().Text();
    ReportStartupFailure(error + "\n", error);
    return 1;
  }
  if (auto prepared = prepareRun(*cfg, loggingConfig); !prepared)
    return ReportFatalStartupError(prepared.error());
  return AssembleAndRun(*cfg);
}

}  // namespace halvern::app
