/*
 * Builds the whole broker as one object graph and takes it apart again. Wire loads the catalogue
 * first, then constructs a Broker, whose members hold the HTTP clients, providers, request
 * executor, handler, connection manager and runner. The constructor body then fills in the
 * bootstrapper and attaches the status listener; connecting is left to the runner's start-up.
 * Several callbacks capture the Broker's own address, so it has to stay where it was built, which
 * the unique_ptr ensures.
 */
#include "app/wire.h"

#include "app/run_broker.h"
#include "connection/bind_lifecycle.h"
#include "executor/default_action_executor.h"
#include "executor/scan_action_executor.h"
#include "executor/upload_action_executor.h"
#include "httpclient/proxy_url.h"
#include "httpclient/uploader.h"
#include "logging/logger.h"
#include "logging/status_board.h"
#include "model/broker_error.h"
#include "model/catalogue_loader.h"
#include "script/command_retriever.h"
#include "script/external_resolver.h"
#include "script/local_resolver.h"
#include "script/partial_downloads.h"
#include "script/remote_resolver.h"
#include "script/retriever.h"
#include "script/script_command_retriever.h"

namespace halvern::app {
namespace {

// The dispatch tables: request categories to command builders, action types to executors, and the
// script resolvers behind the builders.
std::shared_ptr<const executor::RequestExecutor> buildRequestExecutor(
    const config::Config& config, const std::shared_ptr<const model::ResourceActionRetriever>& catalogue,
    const httpclient::Client& httpClient, const executor::CommandExecutor& cmdExec) {
  // Resolvers, scan executor and upload executor share this one directory, and the daily and
  // shutdown clean-ups work on the same path. Changing it in one place alone would leave files
  // behind.
  const std::string cacheDir = config.GetCachePath();
  auto retriever = std::make_shared<const script::Retriever>(httpClient);
  // One instance serves both command retrievers below.
  auto local = std::make_shared<const script::LocalResolver>();

  auto permission = std::make_shared<const script::PermissionCommandRetriever>(
      config, catalogue,
      script::PermissionCommandRetriever::ResolverMap{
          {model::VersionType::Local, local},
          {model::VersionType::Any, std::make_shared<const script::ExternalResolver>(cacheDir, retriever)},
          {model::VersionType::Limited, script::NewNumberResolver(cacheDir, retriever)},
      });
  auto singleAction = std::make_shared<const script::SingleActionCommandRetriever>(
      config, catalogue,
      script::SingleActionCommandRetriever::ResolverMap{
          {std::string(model::kSourceLocal), local},
          {std::string(model::kSourceRemote),
           std::make_shared<const script::RemoteResolver>(cacheDir, retriever)},
      });
  auto upload = std::make_shared<const script::UploadCommandRetriever>();

  // Uploads go through a client derived with their own time limit; script downloads keep using the
  // one passed in.
  auto uploader =
      std::make_shared<const httpclient::Uploader>(httpClient.WithTimeLimit(httpclient::kUploadTimeLimit));
  return std::make_shared<const executor::RequestExecutor>(
      executor::DefaultCommandRetrievers(permission, singleAction, upload),
      executor::DefaultActionExecutors(
          std::make_shared<const executor::DefaultActionExecutor>(cmdExec),
          std::make_shared<const executor::ScanActionExecutor>(cacheDir, cmdExec),
          std::make_shared<const executor::UploadActionExecutor>(uploader, cacheDir)));
}

}  // namespace

// Members are initialised in the order the class declares them, whatever the order written here,
// so a new member must be declared after those it uses. authToken_, for one, calls tokenProvider_,
// which was given providerRunner_, which in turn was given bootstrapExec_. A BrokerError thrown by
// that token call leaves the constructor: the destructor body then does not run, only the members
// already built are destroyed, and Wire turns the exception into an error result.
Broker::Broker(const config::Config& config, std::shared_ptr<const model::ResourceActionRetriever> catalogue)
    : config_(config),
      clock_(util::SystemClock()),
      httpClient_(httpclient::Client::New(config_)),
      bootstrapHTTPClient_(httpClient_.WithTimeLimit(httpclient::kBootstrapTimeLimit)),
      bootstrapExec_(config_, cmdExec_),
      providerRunner_(bootstrapExec_),
      tokenProvider_(config_, providerRunner_),
      nameProvider_(config_, providerRunner_),
      resourcesProvider_(config_, providerRunner_),
      catalogue_(std::move(catalogue)),
      requestExecutor_(buildRequestExecutor(config_, catalogue_, httpClient_, cmdExec_)),
      publisher_(clock_),
      errorLogSender_(httpClient_),
      authToken_(tokenProvider_.GetAuthToken()),
      handler_(requestExecutor_, inUse_, tracker_, publisher_,
               [this](const std::string& url, const std::string& text) {
                 return errorLogSender_.Send(url, text);
               }),
      bootstrapper_(bootstrapHTTPClient_),
      manager_(bootstrapper_, inUse_, publisher_, &handler_, clock_),
      lifecycle_(&manager_, clock_),
      notifier_(platform::NewServiceNotifier(clock_)),
      startup_{.connectionManager = manager_,
               .requestTracker = tracker_,
               .clock = clock_,
               .notifier = notifier_.get(),
               .dailyCleanup = [this] { executor::RemoveStaleScanOutputs(config_.GetCachePath()); }},
      shutdown_{.connectionManager = manager_,
                .httpClient = &httpClient_,
                .notifier = notifier_.get(),
                .afterManager =
                    [this] {
                      // Shutdown::Stop calls this after the manager has shut down and the start-up
                      // task has been joined. The destructor closes the lifecycle again, so Close
                      // must bear a second call.
                      lifecycle_.Close();
                      // A download still running after the drain keeps its temporary file.
                      if (handler_.Pending() == 0) script::RemovePartialDownloads(config_.GetCachePath());
                    }},
      runner_(startup_, shutdown_) {
  // These settings must be complete before the runner runs, since Startup::Start makes the first
  // connection attempt.
  bootstrapper_.baseURL = connection::BootstrapURL(config_);
  // The token was obtained once, during construction, and both headers carry that same value for
  // the life of the Broker.
  bootstrapper_.authHeader = authToken_;
  bootstrapper_.brokerAuthHeader = authToken_;
  // Name and resources are passed as callbacks, so their providers are asked when the builder
  // calls them and not here, unlike the token.
  bootstrapper_.buildBootstrapRequest = connection::NewBootstrapRequestBuilder(
      [this] { return nameProvider_.GetBrokerName(); }, [this] { return resourcesProvider_.GetResources(); },
      config_, catalogue_);
  bootstrapper_.tlsConfig = httpClient_.TLS();
  // A proxy section with an empty host counts as no proxy: proxyURL stays unset, and the line
  // after this block turns the environment's proxy settings on. A configured host turns them off,
  // so the two are never mixed.
  if (config_.httpProxy && !config_.httpProxy->host.empty()) {
    bootstrapper_.proxyURL = httpclient::BuildProxyURL(*config_.httpProxy);
  }
  bootstrapper_.proxyFromEnvironment = !bootstrapper_.proxyURL.has_value();
  bootstrapper_.waitForRoom = [this](const util::Context& stop) { return handler_.WaitForRoom(stop); };
  connection::BindLifecycle(bootstrapper_, lifecycle_, publisher_);
  // Named once, so that an operator sees where the broker registers and by which road.
  const std::string proxy = httpClient_.ProxyFor(bootstrapper_.baseURL);
  // The proxy is asked of the client for this very URL, so baseURL has to be set by now.
  logging::Info("Bootstrap endpoint",
                {{"url", bootstrapper_.baseURL}, {"proxy", proxy.empty() ? "none" : proxy}});
  logging::status::BootstrapURL(bootstrapper_.baseURL);
  // systemctl status shows the same short state as "halvern-broker status".
  logging::status::SetListener(
      [notifier = notifier_.get()](const std::string& text) { notifier->Status(text); });
}

Broker::~Broker() {
  // The listener holds a bare pointer to the notifier, so it is detached before the members are
  // destroyed; a later status change would otherwise reach a dead object.
  logging::status::SetListener(nullptr);
  // After a normal run Shutdown::Stop has already done this and the next step; here they cover a
  // Broker that was built but never run. Scripts are cancelled only after both, so that running
  // requests get their drain first.
  manager_.Shutdown();
  lifecycle_.Close();
  // The request workers are joined next; what they still run has had its drain.
  stopScripts_.Cancel();
}

// A catalogue that cannot be loaded returns before anything else is built.
util::Result<std::unique_ptr<Broker>> Wire(const config::Config& config) {
  auto catalogue = LoadResourceActionRetriever(config);
  if (!catalogue) return util::Fail(catalogue.error());
  // The token provider reports a missing token or a failed generator as it does within a request.
  try {
    return std::unique_ptr<Broker>(new Broker(config, std::move(*catalogue)));
  } catch (const model::BrokerError& e) {
    // Only BrokerError becomes a result, marked Fatal; other exceptions pass through to the
    // caller.
    return util::Fail(util::Error::Wrap("", e.ToError(), util::ErrorKind::Fatal));
  }
}

util::Result<std::shared_ptr<const model::ResourceActionRetriever>> LoadResourceActionRetriever(
    const config::Config& config) {
  // The lookup starts from the configuration file's path, so setting HALVERN_BROKER_CONFIG affects
  // the catalogue too.
  return model::LoadCatalogue(ConfigPath(), config.version);
}

}  // namespace halvern::app
