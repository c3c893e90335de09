#include "app/run_broker.h"

#include <fmt/format.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/assembly.h"
#include "app/console.h"
#include "app/folders.h"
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
#include "script/partial_downloads.h"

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
  return std::filesystem::path(lc.File.empty() ? logging::kDefaultLogFile : lc.File).parent_path();
}

void setUpLogging(const config::LoggingConfig& lc) {
  auto parsed = logging::ParseLevel(lc.Level);
  logging::Level level = parsed.level;
  if (!parsed.status) {
    PrintErr(fmt::format("invalid {}={}, defaulting to INFO: {}\n", kLevelVariable, logging::Quoted(lc.Level),
                         parsed.status.error().Text()));
    level = logging::Level::Info;
  }
  logging::Setup(level, lc.File, lc.Format == "json", toInt(lc.MaxSizeMB), toInt(lc.MaxAgeDays),
                 toInt(lc.TotalSizeCapMB));

  logging::SetLogDecodedEnvironment(lc.LogDecodedEnvironment);
  if (lc.LogDecodedEnvironment) {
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

std::filesystem::path StatusFilePath(const config::LoggingConfig& logging) {
  return logFolder(logging) / logging::status::kFileName;
}

// Taken as given, not trimmed: a path may legitimately carry spaces.
std::string ConfigPath() {
  const char* value = std::getenv(kConfigVariable);
  if (value != nullptr && *value != '\0') return value;
  return kDefaultConfigPath;
}

int runBroker() {
  ChangeToExecutableDirectory();
  const std::string path = ConfigPath();
  const config::LoggingConfig loggingConfig = config::LoadLoggingConfig(path, config::ProcessEnv());
  setUpLogging(loggingConfig);
  loggingReady = true;

  auto cfg = config::Load(path);
  if (!cfg) {
    const std::string error = "failed to load config: " + cfg.error().Text();
    ReportStartupFailure(error + "\n", error);
    return 1;
  }
  if (cfg->RunInstanceID.empty()) {
    auto id = generateUUID();
    if (!id) throw std::runtime_error("generate run instance identifier: " + id.error().Text());
    cfg->RunInstanceID = *id;
  }
  logging::Info("Halvern broker starting", {{"version", config::BrokerVersion()},
                                            {"configVersion", cfg->Version},
                                            {"runInstanceID", cfg->RunInstanceID}});
  if (auto tenant = config::CheckTenant(cfg->Bootstrap.TenantSubdomain); !tenant) {
    // Every bootstrap would fail; said once here, in words an operator can act on.
    logging::Error("Tenant subdomain cannot be used",
                   {{"tenant", cfg->Bootstrap.TenantSubdomain}, {"error", tenant.error()}});
  }
  PrepareFolders({cfg->GetCachePath(), logFolder(loggingConfig)});
  logging::status::Open(StatusFilePath(loggingConfig), config::BrokerVersion(), cfg->RunInstanceID);
  // No download runs yet: what a crash left half-written can go.
  script::RemovePartialDownloads(cfg->GetCachePath());
  executor::RemoveStaleScanOutputs(cfg->GetCachePath());
  return assembleAndRun(*cfg);
}

}  // namespace halvern::app
