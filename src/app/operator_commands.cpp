#include "app/operator_commands.h"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "app/console.h"
#include "app/run_broker.h"
#include "config/version.h"
#include "logging/logger.h"

namespace halvern::app {
namespace {

// Drops every record while it lives: the commands print their findings themselves.
class Silence {
 public:
  Silence() : previous_(logging::Default()) { logging::SetDefault(std::make_shared<Discard>()); }
  ~Silence() { logging::SetDefault(previous_); }
  Silence(const Silence&) = delete;
  Silence& operator=(const Silence&) = delete;

 private:
  struct Discard : logging::Handler {
    bool Enabled(logging::Level) const override { return false; }
    void Handle(const logging::Record&) override {}
  };
  std::shared_ptr<logging::Handler> previous_;
};

}  // namespace

LoadedConfig LoadConfigQuietly() {
  ChangeToExecutableDirectory();
  const Silence silence;
  // Absolute, so that what the commands print names the file wherever they were started from.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(ConfigPath(), ec);
  LoadedConfig loaded{
      .path = ec ? ConfigPath() : absolute.string(), .logging = {}, .config = util::Fail("not loaded")};
  loaded.logging = config::LoadLoggingConfig(loaded.path, config::ProcessEnv());
  // An integer variable that does not parse is fatal for a run, a finding here.
  loaded.config = config::Load(loaded.path);
  return loaded;
}

int VersionCommand() {
  const LoadedConfig loaded = LoadConfigQuietly();
  std::string configVersion = loaded.config ? std::to_string(loaded.config->version)
                                            : "unknown (" + loaded.config.error().Text() + ")";
  PrintOut(fmt::format(
      "version: {}\nservice domain: {}\nconfiguration version: {}\nconfiguration file: {}\n"
      "platform: {}\n",
      config::BrokerVersion(), config::ServiceDomain(), configVersion, loaded.path, config::Platform()));
  return 0;
}

}  // namespace halvern::app
