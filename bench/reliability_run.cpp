// The broker executable under a steady stream of checkouts while its peers fail around it, against
// the local stand-in of the cloud service (loopback only):
//   - mosquitto restarted five times, down for 1, 2, 5, 10 and 20 s, each at least 32 s after the
//     broker's client came back from the one before (so that each starts its backoff afresh);
//   - the bootstrap endpoint down for a minute from 80 s after the first connection, so that the
//     first client's rotation (lifetime 120 s, overlap 30 s: successor due at 90 s) has to
//     bootstrap while it is down, and the old client is closed at 120 s without a successor.
// The service sends a checkout every 200 ms with 60 s to live and sends a request again, under the
// same messageId, when no response came within 10 s while it still lives; it addresses the newest
// client it has seen subscribe. Each send carries its number in the request's (Base64) environment
// and the script prints it, so a response tells which send it answers.
//
// With --no-resend the service never sends a request again, so every request lost on the way stays
// unanswered; such a request is excused only when it was sent while the broker had no subscribed
// client at all.
//
// Prints how many requests were sent, answered the first time, answered after a re-send, never
// answered and answered twice, by disruption. Not a test: it takes about five minutes and stops by
// itself. Exit status 0 when no request was lost that outlived a disruption (with --no-resend: that
// was sent while a client was subscribed), and the broker's records of each lost request.
//
//   build/default/bench/reliability_run [--no-resend] [--keep DIR]
//
// With --keep the run's files stay in DIR: the broker's records (broker-output.log), mosquitto's
// log (cloud/mosquitto/mosquitto.log) and one line per request (requests.tsv).
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/local_cloud.h"
#include "reliability_ledger.h"
#include "support/broker_under_test.h"
#include "support/cloud_stand_in.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace {

using namespace halvern;
using namespace halvern::testing;
using namespace std::chrono_literals;
using reliability::Clock;
using reliability::Ledger;

// The stream.
constexpr auto kSendEvery = 200ms;
constexpr auto kStreamFor = 300s;
constexpr std::uint32_t kLifetimeSeconds = 60;
constexpr int kScriptTimeoutSeconds = 5;
constexpr std::string_view kCredential = "checked-out ";  // then the send's number
constexpr const char* kScript = "sleep 0.05\nprintf 'checked-out %s' \"$SEND\"";
// The service's re-send: after 10 s without a response, while at least 10 s are left (the script's
// 5 s and the broker's margin of 1 s fit).
constexpr reliability::RetryPolicy kRetry{10s, 10s};

// The first client rotates at 90 s and goes at 120 s; its successor is given a lifetime far past the
// run, so there is exactly one rotation.
constexpr std::int64_t kFirstLifetime = 120;
constexpr std::int64_t kFirstOverlap = 30;
constexpr std::int64_t kLaterLifetime = 3600;
constexpr std::int64_t kLaterOverlap = 300;

// The disruptions, from the first client's subscription. The restarts before the rotation end
// before the first client's credentials go stale at 90 s, which would start a re-bootstrap.
struct Restart {
  Clock::duration at;
  Clock::duration down;
};
constexpr Restart kRestarts[] = {{32s, 1s}, {66s, 2s}, {185s, 5s}, {225s, 10s}, {272s, 20s}};
// A connection that lasted less than 30 s does not reset the client's reconnection backoff: a
// restart sooner than this after the broker came back would carry on the last one's waits.
constexpr auto kRestartSpacing = 32s;
constexpr auto kEndpointDownAt = 80s;
constexpr auto kEndpointDownFor = 60s;

constexpr auto kPoll = 100ms;
constexpr auto kSettleGrace = 3s;
constexpr auto kBackWait = 120s;
constexpr auto kStopWait = 150s;

std::string requestJson(const std::string& id, int copy) {
  return R"({"messageId":")" + id + R"(","permission":{"resourceType":"local","name":"checkout",)" +
         R"("action":"CHECKOUT","timeout":)" + std::to_string(kScriptTimeoutSeconds) +
         R"(},"environment":{"SEND":")" + util::Base64Encode(std::to_string(copy)) + R"("}})";
}

// The send a credential answers, from the number the script printed; 0 when it is not ours.
int copyOf(const std::string& credential) {
  if (!credential.starts_with(kCredential)) return 0;
  try {
    return std::stoi(credential.substr(kCredential.size()));
  } catch (const std::exception&) {
    return 0;
  }
}

std::string firstLine(const std::filesystem::path& file, const std::string& prefix = {}) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) return line;
  }
  return {};
}

std::string machineNote() {
  std::string model = firstLine("/proc/cpuinfo", "model name");
  if (auto colon = model.find(':'); colon != std::string::npos) model = model.substr(colon + 2);
  return fmt::format("{} online CPU(s), {}; load average {}", ::sysconf(_SC_NPROCESSORS_ONLN), model,
                     firstLine("/proc/loadavg"));
}

// The client the service addresses: the newest one it has seen subscribe at the MQTT server (from
// mosquitto's log, standing in for the service's presence events). Until the newest has
// subscribed, the one before it.
class ServiceTarget {
 public:
  explicit ServiceTarget(CloudStandIn& cloud) : cloud_(cloud) {}

  std::optional<IssuedClient> Current() {
    const auto issued = cloud_.Endpoint().Issued();
    if (issued.empty()) return std::nullopt;
    const IssuedClient& newest = issued.back();
    if (current_ && current_->index == newest.index) return current_;
    const std::string subscribed = "Received SUBSCRIBE from " + newest.info.clientID + "\n";
    if (cloud_.Broker().Log().find(subscribed) != std::string::npos) current_ = newest;
    return current_;
  }

 private:
  CloudStandIn& cloud_;
  std::optional<IssuedClient> current_;
};

// Follows the broker's records and the service's inbox: responses into the ledger, and which
// request topics the broker has subscribed.
class Monitor {
 public:
  Monitor(CloudStandIn& cloud, BrokerUnderTest& broker, Ledger& ledger)
      : cloud_(cloud),
        broker_(broker),
        ledger_(ledger),
        thread_([this](const std::stop_token& stop) { run(stop); }) {}
  ~Monitor() { Stop(); }

  void Stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
    poll();  // what came in meanwhile
  }

  // Waits until the broker has subscribed more than `count` times in all; the moment it was seen.
  std::optional<Clock::time_point> WaitSubscriptions(std::size_t count, Clock::duration timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return subscriptions_ > count; })) return std::nullopt;
    return lastSubscribed_;
  }
  // Waits until the broker has subscribed to this topic; the moment it was seen.
  std::optional<Clock::time_point> WaitSubscribed(const std::string& topic, Clock::duration timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return subscribedAt_.contains(topic); })) return std::nullopt;
    return subscribedAt_[topic];
  }
  std::size_t Subscriptions() const {
    std::lock_guard lock(mu_);
    return subscriptions_;
  }

 private:
  void run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      poll();
      std::this_thread::sleep_for(kPoll);
    }
  }

  void poll() {
    const auto now = Clock::now();
    const auto messages = cloud_.Service().Messages();
    for (; seenMessages_ < messages.size(); ++seenMessages_) {
      auto opened = cloud_.OpenResponse(messages[seenMessages_]);
      if (!opened) {
        ledger_.Unopened();
        continue;
      }
      const int copy = copyOf(opened->credential);
      const bool good = opened->response.status == model::Status::Success && copy > 0;
      ledger_.Answered(opened->response.messageID, now, good, opened->clientID, copy);
    }
    for (const auto& line : broker_.LinesFrom(seenLines_)) {
      ++seenLines_;
      record(line, now);
    }
  }

  void record(const std::string& line, Clock::time_point now) {
    static const std::regex kID("rel-[0-9]{5}");
    if (BrokerUnderTest::Matches(line, "broker response", {})) {
      if (std::smatch m; std::regex_search(line, m, kID)) ledger_.BrokerAnswered(m.str(), now);
      return;
    }
    std::string gone;
    if (BrokerUnderTest::Matches(line, "Subscribed to topic", {})) {
      std::lock_guard lock(mu_);
      const std::string topic = BrokerUnderTest::AttrOf(line, "topic");
      if (live_.empty() && noneSince_) ledger_.NoSubscriber(*noneSince_, now, kPoll);
      noneSince_.reset();
      live_.insert(topic);
      subscribedAt_.try_emplace(topic, now);
      ++subscriptions_;
      lastSubscribed_ = now;
      cv_.notify_all();
      return;
    }
    if (BrokerUnderTest::Matches(line, "Broker disconnected", {})) {
      if (auto client = cloud_.Endpoint().IssuedTo(BrokerUnderTest::AttrOf(line, "clientID")))
        gone = client->info.requestTopic;
    } else if (BrokerUnderTest::Matches(line, "Unsubscribing MQTT client from request topic", {})) {
      gone = BrokerUnderTest::AttrOf(line, "topic");
    }
    if (gone.empty()) return;
    std::lock_guard lock(mu_);
    if (live_.erase(gone) > 0 && live_.empty()) noneSince_ = now;
  }

  CloudStandIn& cloud_;
  BrokerUnderTest& broker_;
  Ledger& ledger_;
  std::size_t seenMessages_ = 0;
  std::size_t seenLines_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> live_;  // request topics subscribed now
  std::optional<Clock::time_point> noneSince_;
  std::map<std::string, Clock::time_point> subscribedAt_;  // first subscription of each topic
  std::size_t subscriptions_ = 0;
  Clock::time_point lastSubscribed_{};
  std::jthread thread_;  // last: it uses the members above
};

// The service's stream: a new request every kSendEvery until kStreamFor, and the re-sends, until
// every request is answered or dead. Each send runs on its own thread: the service's client holds a
// publish while mosquitto is away, and the stream keeps its pace meanwhile.
class Stream {
 public:
  Stream(CloudStandIn& cloud, Ledger& ledger) : cloud_(cloud), target_(cloud), ledger_(ledger) {}

  void Run() {
    const auto end = ledger_.Origin() + kStreamFor;
    auto next = ledger_.Origin();
    int number = 0;
    for (;;) {
      std::this_thread::sleep_until(next);
      const auto now = Clock::now();
      const auto client = target_.Current();
      if (now < end && client) {
        const std::string id = fmt::format("rel-{:05}", ++number);
        ledger_.Sent(id, now, std::chrono::seconds(kLifetimeSeconds), client->info.clientID);
        send(*client, id, 1, kLifetimeSeconds);
      }
      if (client) {
        for (const auto& r : ledger_.DueResends(now)) send(*client, r.id, r.copy, r.expirySeconds);
      }
      if (now >= end && ledger_.Settled(now, kSettleGrace)) break;
      next += kSendEvery;
      prune();
    }
    for (auto& p : pending_) p.wait();
  }

 private:
  void send(const IssuedClient& client, const std::string& id, int copy, std::uint32_t expiry) {
    pending_.push_back(std::async(std::launch::async, [this, client, id, copy, expiry] {
      // Not acknowledged in time: the service's client still holds it for the reconnection.
      if (!cloud_.SendRequest(client, requestJson(id, copy), expiry)) ledger_.PublishUnacknowledged();
    }));
  }
  void prune() {
    pending_.remove_if(
        [](const std::future<void>& f) { return f.wait_for(0s) == std::future_status::ready; });
  }

  CloudStandIn& cloud_;
  ServiceTarget target_;
  Ledger& ledger_;
  std::list<std::future<void>> pending_;
};

void say(const Ledger& ledger, const std::string& text) {
  const double at = std::chrono::duration<double>(Clock::now() - ledger.Origin()).count();
  std::cout << fmt::format("[{:6.1f} s] {}", at, text) << '\n' << std::flush;
}

// Each returns when the broker serves again: the moment it subscribed (now when it did not).
Clock::time_point restartMosquitto(CloudStandIn& cloud, Monitor& monitor, Ledger& ledger, int number,
                                   const Restart& r) {
  const auto down = std::chrono::duration_cast<std::chrono::seconds>(r.down).count();
  const std::size_t before = monitor.Subscriptions();
  const auto episode =
      ledger.Begin(fmt::format("mosquitto restart {} (down {} s)", number, down), Clock::now());
  say(ledger, fmt::format("mosquitto stops for {} s", down));
  const int serviceSubscriptions = cloud.Service().Subscriptions();
  cloud.Broker().Stop();
  std::this_thread::sleep_for(r.down);
  cloud.Broker().Start();
  if (!cloud.Service().WaitForSubscriptions(serviceSubscriptions + 1, kBackWait))
    say(ledger, "the service's client did not come back");
  if (auto back = monitor.WaitSubscriptions(before, kBackWait)) {
    ledger.End(episode, *back);
    say(ledger, "the broker is subscribed again");
    return *back;
  }
  say(ledger, "the broker did not subscribe again in time");
  return Clock::now();
}

Clock::time_point takeEndpointDown(CloudStandIn& cloud, Monitor& monitor, Ledger& ledger) {
  const auto episode = ledger.Begin("bootstrap endpoint down 60 s, rotation due", Clock::now());
  say(ledger, "the bootstrap endpoint stops");
  cloud.Endpoint().Stop();
  std::this_thread::sleep_until(ledger.Origin() + kEndpointDownAt + kEndpointDownFor);
  cloud.Endpoint().Start();
  say(ledger, "the bootstrap endpoint is back");
  // The outage is over once the successor serves.
  std::optional<Clock::time_point> back;
  if (cloud.Endpoint().WaitForIssued(2, kBackWait)) {
    if (auto successor = cloud.Endpoint().Issued(1))
      back = monitor.WaitSubscribed(successor->info.requestTopic, kBackWait);
  }
  if (back) {
    ledger.End(episode, *back);
    say(ledger, "the successor is subscribed");
    return *back;
  }
  say(ledger, "no successor subscribed in time");
  return Clock::now();
}

struct Options {
  std::optional<std::filesystem::path> keep;
  bool resend = true;
};

std::optional<Options> parseArgs(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep" && i + 1 < argc) {
      options.keep = argv[++i];
    } else if (arg == "--no-resend") {
      options.resend = false;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

int run(const std::filesystem::path& dir, const Options& options) {
  std::cout << "Machine: " << machineNote() << "\n"
            << (options.resend ? "The service re-sends a request after 10 s without a response\n"
                               : "The service never re-sends a request\n");
  const auto began = Clock::now();
  const std::string token = "reliability-" + devkit::RandomHex(12);
  CloudOptions cloudOptions;
  cloudOptions.token = "TOKEN " + token;
  CloudStandIn cloud(dir / "cloud", cloudOptions);
  cloud.Endpoint().SetTiming(kFirstLifetime, kFirstOverlap);

  BrokerUnderTest broker(HALVERN_BROKER_EXE, dir / "broker");
  broker.WriteScript("checkout", kScript);
  BrokerConfig config;
  config.tenant = cloud.Tenant();
  config.bootstrapPort = cloud.BootstrapPort();
  config.caFile = cloud.CAFile();
  config.authenticationToken = token;
  config.permissions.push_back({"checkout", "checkout"});
  broker.WriteConfig(config);
  broker.Start();

  const IssuedClient first = cloud.Client(0, kBackWait);
  cloud.Endpoint().SetTiming(kLaterLifetime, kLaterOverlap);
  if (!broker.WaitForRecord("Subscribed to topic", {{"topic", first.info.requestTopic}}, kBackWait)) {
    std::cerr << "the broker did not subscribe:\n" << broker.Stdout() << broker.Stderr();
    return 2;
  }
  Ledger ledger(Clock::now(), options.resend ? std::optional(kRetry) : std::nullopt);
  Monitor monitor(cloud, broker, ledger);
  say(ledger, "the first client is subscribed; the stream starts");

  Stream stream(cloud, ledger);
  std::thread streamer([&] { stream.Run(); });
  int number = 0;
  bool endpointDone = false;
  Clock::time_point back = ledger.Origin();  // when the broker last came back
  for (const Restart& r : kRestarts) {
    if (!endpointDone && r.at > kEndpointDownAt) {
      std::this_thread::sleep_until(ledger.Origin() + kEndpointDownAt);
      back = takeEndpointDown(cloud, monitor, ledger);
      endpointDone = true;
    }
    std::this_thread::sleep_until(std::max(ledger.Origin() + r.at, back + kRestartSpacing));
    back = restartMosquitto(cloud, monitor, ledger, ++number, r);
  }
  say(ledger,
      fmt::format("disruptions done; the stream ends at {} s, then re-sends until every request is settled",
                  std::chrono::duration_cast<std::chrono::seconds>(kStreamFor).count()));
  streamer.join();
  say(ledger, "settled; the broker stops");

  broker.Signal(SIGTERM);
  const auto exit = broker.WaitExit(kStopWait);
  monitor.Stop();

  std::cout << fmt::format("\nRun: {:.0f} s in all; broker exit status {}\nMachine at the end: {}\n",
                           std::chrono::duration<double>(Clock::now() - began).count(),
                           exit ? std::to_string(*exit) : "none (still running)", machineNote());
  const auto lost = ledger.Report(std::cout);
  if (!lost.empty()) {
    std::cout << "\nThe broker's records of the lost requests\n";
    const std::string output = broker.Stdout();
    for (const auto& id : lost) {
      std::istringstream lines(output);
      std::size_t found = 0;
      for (std::string line; std::getline(lines, line);) {
        if (line.find(id) == std::string::npos) continue;
        std::cout << "  " << line << "\n";
        ++found;
      }
      if (found == 0) std::cout << "  " << id << ": none\n";
    }
  }

  std::cout << "\nThe broker's records\n";
  for (const char* message :
       {"Broker disconnected", "Connection success", "Broker bootstrap failed", "Replacing MQTT client",
        "Disconnecting MQTT client", "broker response",
        "Ignore duplicate request while the first one runs; its answer serves both",
        "Duplicate of an answered request; publishing the same response again",
        "Ignore duplicate processed request", "No PUBACK within the packet time limit; still waiting for it",
        "Response not acknowledged before the connection was lost; publishing again",
        "Unable to publish broker response",
        "No active MQTT client; waiting for reconnection before publishing",
        "No active MQTT client available. Unable to publish response",
        "Original client disconnected. Publishing response on active client.",
        "Broker shutting down. Ignoring broker request after shutdown started",
        "Error retrieving broker request", "Triggering stale-creds handover"}) {
    std::cout << fmt::format("  {:<76}{:>6}\n", message, broker.CountRecords(message));
  }
  std::cout << fmt::format("  {:<76}{:>6}\n", "bootstraps answered", cloud.Endpoint().Issued().size());

  if (options.keep) {
    std::ofstream(dir / "broker-output.log") << broker.Stdout() << broker.Stderr();
    std::ofstream table(dir / "requests.tsv");
    ledger.WriteTable(table);
    std::cout << "\nKept: " << dir.string() << "\n";
  }
  return lost.empty() && exit == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parseArgs(argc, argv);
  if (!options) {
    std::cerr << "usage: reliability_run [--no-resend] [--keep DIR]\n";
    return 2;
  }
  try {
    if (options->keep) {
      std::filesystem::create_directories(*options->keep);
      return run(std::filesystem::absolute(*options->keep), *options);
    }
    TempDir dir;
    return run(dir.Path(), *options);
  } catch (const std::exception& e) {
    std::cerr << "reliability_run: " << e.what() << "\n";
    return 2;
  }
}
