#pragma once

#include <memory>

#include "app/runner.h"
#include "config/config.h"
#include "connection/bootstrapper.h"
#include "connection/lifecycle.h"
#include "connection/manager.h"
#include "executor/auth_token.h"
#include "executor/bootstrap_executor.h"
#include "executor/command_executor.h"
#include "executor/name.h"
#include "executor/provider_script_runner.h"
#include "executor/request_executor.h"
#include "executor/resources.h"
#include "httpclient/client.h"
#include "httpclient/error_log.h"
#include "model/catalogue.h"
#include "pipeline/in_use_manager.h"
#include "pipeline/message_handler.h"
#include "pipeline/publisher.h"
#include "pipeline/request_tracker.h"
#include "platform/service_notifier.h"
#include "util/clock.h"
#include "util/error.h"

namespace halvern::app {

// Every component of the broker, each built once by wire and living as long as the broker. The
// members are built in the order they are declared, each from those before it.
class Broker {
 public:
  // Stops what a run that never happened would leave running; after a run this changes nothing.
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  const app::Runner& Runner() const { return runner_; }
  const executor::RequestExecutor& RequestExecutor() const { return *requestExecutor_; }
  const model::ResourceActionRetriever& Catalogue() const { return *catalogue_; }
  const connection::Bootstrapper& Bootstrapper() const { return bootstrapper_; }

 private:
  friend util::Result<std::unique_ptr<Broker>> Wire(const config::Config& config);
  Broker(const config::Config& config, std::shared_ptr<const model::ResourceActionRetriever> catalogue);

  const config::Config config_;
  util::Clock& clock_;
  const httpclient::Client httpClient_;  // the shared client, 5 s per exchange
  const httpclient::Client bootstrapHTTPClient_;
  // Ended after the stop: scripts still running past the drain are killed.
  const util::Context stopScripts_ = util::Context::Background().WithCancel();
  const executor::CommandExecutor cmdExec_{stopScripts_};
  const executor::BootstrapExecutor bootstrapExec_;
  const executor::ProviderScriptRunner providerRunner_;
  const executor::AuthTokenProvider tokenProvider_;
  const executor::NameProvider nameProvider_;
  const executor::ResourcesProvider resourcesProvider_;
  const std::shared_ptr<const model::ResourceActionRetriever> catalogue_;
  const std::shared_ptr<const executor::RequestExecutor> requestExecutor_;
  pipeline::InUseManager inUse_;
  pipeline::RequestTracker tracker_;
  pipeline::Publisher publisher_;
  const httpclient::ErrorLogSender errorLogSender_;
  // Obtained once: a token generator runs once per start.
  const std::string authToken_;
  // Built before the manager, which needs it from the start.
  pipeline::MessageHandler handler_;
  connection::Bootstrapper bootstrapper_;
  connection::Manager manager_;
  connection::LifecycleHandler lifecycle_;
  // The service manager's view of the start and the stop (systemd; nothing elsewhere).
  const std::unique_ptr<platform::ServiceNotifier> notifier_;
  const Startup startup_;
  const Shutdown shutdown_;
  const app::Runner runner_;
};

// Builds the broker from the configuration. The authentication token is obtained here, once,
// before anything has started or connected: no token or a failed generator is an error of kind
// Fatal with the token provider's text; a catalogue that does not decode, one of no kind.
util::Result<std::unique_ptr<Broker>> Wire(const config::Config& config);

// The resource catalogue of the configuration file, in the layout of the configuration's version.
// An unreadable file gives the empty catalogue; a "resource_types" section that does not decode is
// an error naming the wrong entry, since running on the defaults would widen what may run.
util::Result<std::shared_ptr<const model::ResourceActionRetriever>> LoadResourceActionRetriever(
    const config::Config& config);

}  // namespace halvern::app
