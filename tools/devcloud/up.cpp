/*
 * Runs the local cloud in one directory from start-up to shutdown. It clears earlier output,
 * starts the cloud and the storage endpoint, writes the files through which other processes find
 * them, and then blocks until a signal arrives or mosquitto ends. The cloud info file doubles as
 * the mark of a running cloud: it holds this process's id, the next start checks it, and shutdown
 * removes it. Ports, token and CA path come from the running objects, so those files can be
 * written only after both servers exist.
 */
#include "up.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <memory>

#include "broker_config.h"
#include "cloud_state.h"
#include "kit/files.h"
#include "kit/local_cloud.h"
#include "platform/stop_signals.h"
#include "samples.h"
#include "say.h"
#include "storage_endpoint.h"
#include "util/context.h"

namespace halvern::devcloud {
namespace {

constexpr const char* kTenant = "devcloud";
// The service answers at once: with Nagle's algorithm on mosquitto's side, an answer that follows
// an acknowledgement the client has not yet ACKed on the TCP level waits for the client's delayed
// ACK (40 ms) and every round trip would measure that.
constexpr const char* kMosquittoTuning = "set_tcp_nodelay true\n";
constexpr int kExecutable = 0755;
// How often the foreground loop looks whether mosquitto is still there.
constexpr auto kHealthCheck = std::chrono::seconds(2);

// Signal 0 delivers nothing and only tests whether the process exists, so a file left by a crashed
// run does not block a new start once its pid is gone. The pid must be positive because kill
// treats 0 and negative values as process groups. Our own pid is excluded, as a stale file may
// hold a number that the system has since given to this process.
bool otherCloudRuns(const Layout& layout) {
  auto info = LoadCloudInfo(layout);
  return info && info->pid > 0 && info->pid != ::getpid() && ::kill(info->pid, 0) == 0;
}

// Deletes before it creates, so folders that are among the generated paths come back empty. Call
// it only after otherCloudRuns has said no, or it would delete the files of a cloud in use.
void prepare(const Layout& layout) {
  for (const auto& generated : layout.Generated()) std::filesystem::remove_all(generated);
  for (const auto& dir : {layout.Cache(), layout.Clients(), layout.Uploads(), layout.Errors(),
                          layout.Scripts(), layout.LogFile().parent_path()})
    std::filesystem::create_directories(dir);
  // Samples only where none is: a script being written survives a restart.
  for (const auto& sample : Samples()) {
    const auto path = layout.Scripts() / sample.name;
    if (!std::filesystem::exists(path)) devkit::WriteFile(path, sample.text, kExecutable);
  }
}

// Called for each observed bootstrap answer; client is null when none was issued. An issued client
// is saved first, whether or not there is a request to log.
void reportBootstrap(const Layout& layout, const devkit::BootstrapRecord& record,
                     const devkit::IssuedClient* client) {
  if (client) {
    SaveClient(layout, *client);
    // A client is issued only for a request that was read.
    if (const auto& request = record.request) {
      Say(fmt::format("bootstrap answered: {} for broker \"{}\" (version {}, config version {})",
                      client->info.clientID, request->brokerName, request->version, request->configVersion));
    }
    return;
  }
  if (record.status == 401) {
    Say("bootstrap refused (401): the broker's token is not this cloud's; use the configuration in " +
        layout.ConfigFile().string());
    return;
  }
  Say(fmt::format("bootstrap answered {} without a client", record.status));
}

void printReady(const Layout& layout, const devkit::LocalCloud& cloud, int storagePort) {
  Say("local cloud ready in " + layout.Dir().string());
  Say("  bootstrap  " + cloud.Endpoint().URL());
  Say("  mqtt       tls://127.0.0.1:" + std::to_string(cloud.Broker().Port()));
  Say("  storage    https://127.0.0.1:" + std::to_string(storagePort));
  Say("  scripts    " + layout.Scripts().string());
  Say("start the broker:  HALVERN_BROKER_CONFIG=" + layout.ConfigFile().string() + " halvern-broker run");
  Say("send a request:    halvern-devcloud send " + layout.Dir().string() + " checkout");
  Say("Ctrl+C stops the local cloud");
}

// Blocks until a stop signal (0) or until mosquitto has gone (1).
int waitForStop(devkit::LocalCloud& cloud) {
  // Each round needs a new context, since an expired one stays expired. Without a signal the wait
  // ends after two seconds and the process check follows, so a dead mosquitto is noticed about
  // that long after it ends. The signal is looked at first: a round that could see both returns 0.
  for (;;) {
    const auto tick = util::Context::Background().WithTimeout(kHealthCheck);
    if (auto signal = platform::WaitStopSignal(tick)) {
      Say("stopping (" + platform::SignalName(*signal) + ")");
      return 0;
    }
    if (!cloud.Broker().Process().Running()) {
      Say("mosquitto ended unexpectedly; its log:\n" + cloud.Broker().Log());
      return 1;
    }
  }
}

}  // namespace

// Returns 2 for wrong usage, 1 if another cloud runs, start-up throws or mosquitto ends by itself,
// and 0 after a stop signal.
int Up(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    fmt::print(stderr, "usage: halvern-devcloud up DIR\n");
    return 2;
  }
  // From the start: a stop during start-up must still take mosquitto down with us.
  platform::SubscribeStopSignals();
  const Layout layout(args[0]);
  if (otherCloudRuns(layout)) {
    fmt::print(stderr, "halvern-devcloud: a local cloud already runs in {} (process {}); stop it first\n",
               layout.Dir().string(), LoadCloudInfo(layout)->pid);
    return 1;
  }

  int status = 0;
  try {
    prepare(layout);
    devkit::LocalCloud cloud(layout.Dir(), {.tenant = kTenant, .mosquittoExtraConfig = kMosquittoTuning});
    // Declared after cloud, whose CA issues its certificate, and therefore destroyed before it.
    StorageEndpoint storage(cloud.CA(), layout);
    // Registered before the configuration is written, so a broker that starts from that file has
    // its client saved.
    cloud.Endpoint().Observe(
        [layout](const devkit::BootstrapRecord& record, const devkit::IssuedClient* client) {
          reportBootstrap(layout, record, client);
        });
    devkit::WriteFile(layout.ConfigFile(),
                      BrokerConfigYaml(layout, {.tenant = cloud.Tenant(),
                                                .bootstrapPort = cloud.Endpoint().Port(),
                                                .token = cloud.Token(),
                                                .caFile = cloud.CA().CertPath().string()}));
    // Saved only when everything it describes is up; from here on a second start in this directory
    // is refused while this process lives.
    SaveCloudInfo(layout, {.pid = ::getpid(),
                           .tenant = cloud.Tenant(),
                           .bootstrapURL = cloud.Endpoint().URL(),
                           .mqttPort = cloud.Broker().Port(),
                           .storagePort = storage.Port(),
                           .caFile = cloud.CA().CertPath().string(),
                           .responseFilter = cloud.ResponseFilter(),
                           .token = cloud.Token()});
    printReady(layout, cloud, storage.Port());
    status = waitForStop(cloud);
    std::filesystem::remove(layout.CloudFile());
  } catch (const std::exception& e) {
    // The overload with an error code does not throw on a failed removal, so the message of the
    // original exception still gets printed. Stack unwinding has already destroyed the storage
    // endpoint and the cloud.
    std::error_code ignored;
    std::filesystem::remove(layout.CloudFile(), ignored);
    fmt::print(stderr, "halvern-devcloud: cannot run the local cloud: {}\n", e.what());
    return 1;
  }
  // The end of the try block has run both destructors by now, so this line follows the actual
  // shutdown.
  Say("local cloud stopped");
  return status;
}

}  // namespace halvern::devcloud
