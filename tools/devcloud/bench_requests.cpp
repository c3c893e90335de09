// bench roundtrip and bench throughput: requests through the running broker, from the service's
// side, against a floor made of the same script spawned bare and plain MQTT clients.

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "bench.h"
#include "bench_support.h"
#include "kit/local_cloud.h"
#include "kit/service_messages.h"
#include "model/request_json.h"
#include "request_builder.h"

namespace halvern::devcloud {
namespace {

using devkit::PlainMqttClient;

// Untimed round trips that the broker and the floor each make before measurement starts.
constexpr int kWarmUp = 20;
constexpr std::uint32_t kRequestExpirySeconds = 600;
constexpr int kParallelSpawners = 10;  // the broker's execution slots
// MQTT packet identifiers have 16 bits and zero is not a valid one, so usable values run from 1 to
// 65535.
constexpr std::uint16_t kMaxPacketID = 65535;
constexpr auto kBrokerWait = std::chrono::seconds(30);
constexpr auto kRetryEvery = std::chrono::seconds(2);

// Maps a running send counter onto valid identifiers: 0 gives 1, 65534 gives 65535, and 65535
// wraps round to 1 again.
std::uint16_t packetID(std::size_t i) { return static_cast<std::uint16_t>(i % kMaxPacketID + 1); }

// Requests sealed and encoded before any timing: the service's own work is not the broker's.
struct Requests {
  // Entry i here is the message ID sealed inside payloads[i]; callers pair a response with its
  // request through that shared index.
  std::vector<std::string> ids;
  std::vector<std::string> payloads;
};

// Each request is built separately and so brings its own message ID. The first failure discards
// the whole batch, so a caller gets either exactly count requests or an error.
util::Result<Requests> makeRequests(const BenchEnv& env, const char* name, int count) {
  SendOptions options;
  options.kind = Kind::Checkout;
  options.resource = kBenchResourceType;
  options.name = name;
  Requests out;
  for (int i = 0; i < count; ++i) {
    auto built = BuildRequest(options, env.client, env.cloud.storagePort, "");
    if (!built) return util::Fail(built.error());
    auto sealed = devkit::SealRequest(env.client, model::EncodeRequest(built->request));
    if (!sealed) return util::Fail(sealed.error());
    out.ids.push_back(built->request.messageID);
    out.payloads.push_back(std::move(*sealed));
  }
  return out;
}

// The response must answer the request, with success: a benchmark of failures measures nothing.
util::Status checkResponse(const BenchEnv& env, const std::string& payload, const std::string& id) {
  auto opened = devkit::OpenResponse(env.client, payload);
  if (!opened) return util::Wrap("open response", opened.error());
  // The ID is compared before the status, so an answer to some other request comes back as
  // NotFound even if it reports a failure. The round trip's caller skips that kind and reads on;
  // other errors end its run.
  if (opened->response.messageID != id)
    return util::Fail("response to " + opened->response.messageID + " where " + id + " was awaited",
                      util::ErrorKind::NotFound);
  if (opened->response.status != model::Status::Success)
    return util::Fail("request " + id + " failed: " + opened->response.errorDetail);
  return {};
}

// The floor's broker: a plain client that takes each request, acknowledges it, spawns the
// script bare, publishes a response as large as the broker's and waits for its PUBACK.
class FloorResponder {
 public:
  FloorResponder(std::unique_ptr<PlainMqttClient> client, std::string requests, std::string responses,
                 std::filesystem::path script)
      : client_(std::move(client)),
        requests_(std::move(requests)),
        responses_(std::move(responses)),
        script_(std::move(script)) {
    // Started in the constructor's body, once the members that run() uses are initialised.
    thread_ = std::thread([this] { run(); });
  }
  // The join returns only when run() has ended, through "stop" or an error. Every way out of the
  // benchmark after construction must therefore publish "stop" first, or leaving the scope could
  // block here.
  ~FloorResponder() { thread_.join(); }  // after a request with the payload "stop"

  // Called from the benchmark's thread while run() may be reading the value, hence the atomic.
  // Until it is called, responses are empty.
  void SetResponseBytes(std::size_t n) { responseBytes_ = n; }
  std::string Error() const {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  // Serves one request at a time, which is enough because the benchmark waits for each floor
  // response before publishing the next request. An error ends the thread and stays in error_ for
  // the benchmark to add to its own message.
  void run() {
    std::uint16_t next = 1;
    for (;;) {
      auto request = AwaitPublish(*client_, {requests_});
      if (!request) return fail(request.error().Text());
      if (request->payload == "stop") return;
      if (auto st = SpawnBare(script_); !st) return fail(st.error().Text());
      const auto response = PlainMqttClient::EncodePublish(
          responses_, std::string(responseBytes_.load(), 'r'), next, kRequestExpirySeconds);
      // Steps from 65535 back to 1, since zero may not identify a QoS 1 publish.
      next = next == kMaxPacketID ? 1 : static_cast<std::uint16_t>(next + 1);
      if (auto st = client_->Write(response); !st) return fail(st.error().Text());
      // Packets other than the PUBACK are passed over. With a single publish in flight, the next
      // PUBACK is taken as its own without comparing identifiers.
      for (;;) {
        auto packet = client_->Read();
        if (!packet) return fail(packet.error().Text());
        if (packet->Type() == PlainMqttClient::kPuback) break;
      }
    }
  }
  void fail(std::string error) {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
  }

  std::unique_ptr<PlainMqttClient> client_;
  std::string requests_;
  std::string responses_;
  std::filesystem::path script_;
  std::atomic<std::size_t> responseBytes_{0};
  mutable std::mutex mu_;
  std::string error_;
  std::thread thread_;
};

// Sends the first request again every kRetryEvery until an answer comes, for up to kBrokerWait.
util::Status awaitBroker(PlainMqttClient& a, const BenchEnv& env, const Requests& requests,
                         std::size_t& sent) {
  const auto& respond = env.client.info.respondTopic;
  // The usual read timeout of 120 s would outlast the whole wait, so a short one turns each silent
  // read into another try.
  a.SetReadTimeout(kRetryEvery);
  const auto until = BenchClock::now() + kBrokerWait;
  util::Status outcome =
      util::Fail("no answer from the broker within " + std::to_string(kBrokerWait.count()) + " s");
  // The deadline is looked at only between tries; one begun just before 30 s can still run its 2 s
  // read to the end.
  while (BenchClock::now() < until) {
    // The same sealed payload goes out each time, under a fresh packet identifier. Several copies
    // may be answered in the end, so later readers on this connection must expect stray responses
    // with this message ID.
    if (auto st = a.Write(PlainMqttClient::EncodePublish(env.client.info.requestTopic, requests.payloads[0],
                                                         packetID(sent++), kRequestExpirySeconds));
        !st) {
      outcome = util::Fail(st.error());
      break;
    }
    auto response = AwaitPublish(a, {respond});
    if (!response) continue;  // timed out: try again
    auto opened = devkit::OpenResponse(env.client, response->payload);
    // Any status will do here, as the point is only that the broker answers. A response that
    // cannot be opened or has another ID leads straight to the next try.
    if (opened && opened->response.messageID == requests.ids[0]) {
      outcome = {};
      break;
    }
  }
  // Both the break and the expired deadline pass through here, so the caller gets its client back
  // with the long timeout.
  a.SetReadTimeout(kBenchReadTimeout);
  return outcome;
}

void printLoad(const std::string& before) {
  fmt::print("  load average before: {}; after: {}\n", before, LoadAverage());
}

}  // namespace

int BenchRoundTrip(const BenchEnv& env, const BenchOptions& options) {
  const std::string loadBefore = LoadAverage();
  // With n = 200 this makes 221 requests: index 0 looks for the broker, 1 to 20 warm up, and 21 to
  // 220 are measured. The floor sends the payload of the same index, so request sizes match on
  // both sides.
  const int n = options.count;
  // The first one finds out that the broker answers; the warm-up follows, then the measured ones.
  auto requests = makeRequests(env, kBenchTrivial, 1 + kWarmUp + n);
  if (!requests) return BenchFail(requests.error().Text());
  // The random part keeps the floor's messages apart from those of another run on the same server.
  const std::string floorTopic = "devcloud-bench/" + devkit::RandomHex(4);
  const std::string floorRequests = floorTopic + "/requests";
  const std::string floorResponses = floorTopic + "/responses";
  const auto& respond = env.client.info.respondTopic;

  auto service = ServiceClient(env.cloud, "service");
  if (!service) return BenchFail(service.error().Text());
  auto& a = **service;
  // One connection receives both kinds of response. AwaitPublish sorts them by topic, so a late
  // broker response that turns up during a floor round trip is acknowledged and dropped.
  for (const auto& topic : {respond, floorResponses}) {
    if (auto st = a.Subscribe(topic); !st) return BenchFail(st.error().Text());
  }
  auto b = ServiceClient(env.cloud, "floor");
  if (!b) return BenchFail(b.error().Text());
  // Subscribed before the responder starts and before any floor request is sent, because floor
  // requests are not repeated.
  if (auto st = (*b)->Subscribe(floorRequests); !st) return BenchFail(st.error().Text());
  FloorResponder floor(std::move(*b), floorRequests, floorResponses,
                       env.layout.Scripts() / kBenchTrivialScript);
  std::size_t sent = 0;
  // The result of the write is ignored: this also runs on error paths, where the error already
  // found is the one to report.
  auto stopFloor = [&] {
    (void)a.Write(PlainMqttClient::EncodePublish(floorRequests, "stop", packetID(sent++)));
  };

  // One request through the broker: publish, then wait for its response.
  std::size_t responseBytes = 0;
  // Times one checkout from just before its PUBLISH is encoded until its response has been read.
  auto ours = [&](int i) -> util::Result<double> {
    const auto start = BenchClock::now();
    if (auto st = a.Write(PlainMqttClient::EncodePublish(env.client.info.requestTopic,
                                                         requests->payloads[static_cast<std::size_t>(i)],
                                                         packetID(sent++), kRequestExpirySeconds));
        !st)
      return util::Fail(st.error());
    for (;;) {
      auto response = AwaitPublish(a, {respond});
      // Taken before the response is opened and checked, which keeps the service's own decryption
      // out of the figure. After a stray answer the loop reads on against the same start.
      const double seconds = Seconds(BenchClock::now() - start);
      if (!response) return util::Fail(response.error());
      auto st = checkResponse(env, response->payload, requests->ids[static_cast<std::size_t>(i)]);
      if (!st && st.error().Is(util::ErrorKind::NotFound)) continue;  // a late answer to an earlier try
      if (!st) return util::Fail(st.error());
      // Kept so that the floor can answer with the same number of bytes.
      responseBytes = response->payload.size();
      return seconds;
    }
  };
  // The floor's counterpart to ours. The response is only filler, so its arrival on the topic is
  // all that is awaited.
  auto bare = [&](int i) -> util::Result<double> {
    const auto start = BenchClock::now();
    if (auto st = a.Write(PlainMqttClient::EncodePublish(
            floorRequests, requests->payloads[static_cast<std::size_t>(i)], packetID(sent++)));
        !st)
      return util::Fail(st.error());
    auto response = AwaitPublish(a, {floorResponses});
    // A dead responder shows up here merely as a failed read; its own error text gives the cause.
    if (!response) return util::Fail(response.error().Text() + " " + floor.Error());
    return Seconds(BenchClock::now() - start);
  };

  // A broker that has just bootstrapped may not be subscribed yet: its first requests go nowhere.
  if (auto st = awaitBroker(a, env, *requests, sent); !st) {
    stopFloor();
    return BenchFail(st.error().Text() +
                     "\n(is a broker running against this cloud? bench uses clients/latest.json)");
  }
  std::vector<double> oursTimes, floorTimes;
  for (int i = 1; i <= kWarmUp; ++i) {
    if (auto t = ours(i); !t) {
      stopFloor();
      return BenchFail("request through the broker: " + t.error().Text() +
                       "\n(is a broker running against this cloud? bench uses clients/latest.json)");
    }
  }
  // Must follow the broker's warm-up, which sets responseBytes, and precede the floor's, so that
  // the floor warms up with responses of the final size.
  floor.SetResponseBytes(responseBytes);
  for (int i = 1; i <= kWarmUp; ++i) {
    if (auto t = bare(i); !t) {
      stopFloor();
      return BenchFail("floor: " + t.error().Text());
    }
  }
  // Interleaved one by one, the order swapping each time, so that both sides see the same load.
  for (int i = 0; i < n; ++i) {
    const int index = 1 + kWarmUp + i;
    for (int side = 0; side < 2; ++side) {
      // For even i the broker goes first and the floor second; for odd i it is the other way
      // round. With i = 1, side 0 compares true with false and picks the floor.
      const bool oursNow = (side == 0) == (i % 2 == 0);
      auto t = oursNow ? ours(index) : bare(index);
      if (!t) {
        stopFloor();
        return BenchFail(t.error().Text());
      }
      (oursNow ? oursTimes : floorTimes).push_back(*t * 1e3);
    }
  }
  stopFloor();

  fmt::print("round trip: {} checkouts of {} (broker) and {} floor round trips, interleaved\n", n,
             kBenchTrivialScript, n);
  fmt::print("  floor: the script spawned bare plus a QoS 1 round trip between two plain clients\n");
  fmt::print("  {:<8} {:>10} {:>10}\n", "", "p50", "p99");
  // With few samples p99 is simply the slowest one: for 50 values the rank is 49.5 rounded up, the
  // 50th.
  const double o50 = Percentile(oursTimes, 50), o99 = Percentile(oursTimes, 99);
  const double f50 = Percentile(floorTimes, 50), f99 = Percentile(floorTimes, 99);
  fmt::print("  {:<8} {:>7.2f} ms {:>7.2f} ms\n", "broker", o50, o99);
  fmt::print("  {:<8} {:>7.2f} ms {:>7.2f} ms\n", "floor", f50, f99);
  // A quotient of the two percentiles, not a percentile of the ratios of single pairs.
  fmt::print("  {:<8} {:>10.2f} {:>10.2f}\n", "ratio", o50 / f50, o99 / f99);
  printLoad(loadBefore);
  return 0;
}

int BenchThroughput(const BenchEnv& env, const BenchOptions& options) {
  const std::string loadBefore = LoadAverage();
  const int n = options.count;
  const auto script = env.layout.Scripts() / kBenchSleepScript;
  auto service = ServiceClient(env.cloud, "service");
  if (!service) return BenchFail(service.error().Text());
  auto& a = **service;
  const auto& respond = env.client.info.respondTopic;
  if (auto st = a.Subscribe(respond); !st) return BenchFail(st.error().Text());
  // At least one, since a window of zero would never let the send loop below publish anything.
  const std::size_t window = static_cast<std::size_t>(std::max(1, a.ReceiveMaximum()));
  auto probe = makeRequests(env, kBenchTrivial, 1);
  if (!probe) return BenchFail(probe.error().Text());
  // Probing starts at identifier 32768, while each run counts up from 1.
  std::size_t probes = kMaxPacketID / 2;  // packet identifiers apart from the runs'
  if (auto st = awaitBroker(a, env, *probe, probes); !st)
    return BenchFail(st.error().Text() +
                     "\n(is a broker running against this cloud? bench uses clients/latest.json)");

  // All n requests at once (as many unacknowledged as the server takes), until n responses.
  auto ours = [&]() -> util::Result<double> {
    // Made afresh for every run and before the clock starts, so each run has its own message IDs
    // and sealing is not timed.
    auto requests = makeRequests(env, kBenchSleep, n);
    if (!requests) return util::Fail(requests.error());
    std::vector<std::string> responses;
    std::size_t sent = 0;
    int acked = 0;
    const auto start = BenchClock::now();
    while (responses.size() < static_cast<std::size_t>(n)) {
      // Fills the window, then reads a single packet and tops up again. With a window of 20 and n
      // = 50, twenty requests go out at once and the twenty-first follows the first PUBACK.
      while (sent < static_cast<std::size_t>(n) && sent - static_cast<std::size_t>(acked) < window) {
        if (auto st =
                a.Write(PlainMqttClient::EncodePublish(env.client.info.requestTopic, requests->payloads[sent],
                                                       packetID(sent), kRequestExpirySeconds));
            !st)
          return util::Fail(st.error());
        ++sent;
      }
      auto packet = a.Read();
      if (!packet) return util::Fail(packet.error());
      if (packet->Type() == PlainMqttClient::kPuback) {
        ++acked;
        continue;
      }
      if (packet->Type() != PlainMqttClient::kPublish) continue;
      auto publish = PlainMqttClient::DecodePublish(*packet);
      if (!publish) return util::Fail(publish.error());
      if (publish->packetID != 0) {
        if (auto st = a.Write(PlainMqttClient::EncodePuback(publish->packetID)); !st)
          return util::Fail(st.error());
      }
      // Only stored for now; opening the responses waits until the clock has stopped.
      if (publish->topic == respond) responses.push_back(std::move(publish->payload));
    }
    const double seconds = Seconds(BenchClock::now() - start);
    // The loop above counts responses without looking at whose they are, so this set proves that
    // each request was answered. With three requests and answers to the first, second and second
    // again, the third ID remains and the run fails.
    std::set<std::string> ids(requests->ids.begin(), requests->ids.end());
    for (const auto& payload : responses) {
      auto opened = devkit::OpenResponse(env.client, payload);
      if (!opened) return util::Fail(opened.error());
      if (opened->response.status != model::Status::Success)
        return util::Fail("a request failed: " + opened->response.errorDetail);
      ids.erase(opened->response.messageID);
    }
    if (!ids.empty()) return util::Fail(fmt::format("{} requests got no response", ids.size()));
    return seconds;
  };
  // The same scripts spawned bare by ten threads at once.
  auto bare = [&]() -> util::Result<double> {
    std::atomic<int> next{0};
    std::mutex mu;
    std::string error;
    const auto start = BenchClock::now();
    std::vector<std::thread> spawners;
    spawners.reserve(kParallelSpawners);
    for (int t = 0; t < kParallelSpawners; ++t) {
      spawners.emplace_back([&] {
        // Each thread draws numbers until one reaches n, so exactly n scripts are spawned however
        // the threads share them. For n = 25 the draws 0 to 24 spawn, and each of the ten threads
        // stops on one further draw.
        while (next.fetch_add(1) < n) {
          if (auto st = SpawnBare(script); !st) {
            std::lock_guard lock(mu);
            // A failure does not stop the other spawns; the last error stored is the one reported.
            error = st.error().Text();
          }
        }
      });
    }
    for (auto& s : spawners) s.join();
    // Read without the lock, which is fine once all the threads are joined.
    if (!error.empty()) return util::Fail(error);
    return Seconds(BenchClock::now() - start);
  };

  std::vector<double> oursTimes, floorTimes;
  for (int r = 0; r < options.repeat; ++r) {
    for (int side = 0; side < 2; ++side) {
      // Swaps the order from run to run, so neither side always goes first.
      const bool oursNow = (side == 0) == (r % 2 == 0);
      auto t = oursNow ? ours() : bare();
      if (!t) {
        return BenchFail(std::string(oursNow ? "requests through the broker: " : "floor: ") +
                         t.error().Text());
      }
      (oursNow ? oursTimes : floorTimes).push_back(*t);
      fmt::print("  run {} {:<7} {:>7.2f} s  {:>7.1f} requests/s\n", r + 1, oursNow ? "broker" : "floor", *t,
                 n / *t);
    }
  }
  // For an even number of runs this is the lower of the two middle times, not their mean.
  const double o = Median(oursTimes), f = Median(floorTimes);
  fmt::print("throughput: {} requests of {} on ten slots, against {} bare spawns by ten threads\n", n,
             kBenchSleepScript, n);
  // These are times, so a ratio above 1 means that the broker took longer than the bare spawns.
  fmt::print("  median  broker {:.2f} s ({:.1f}/s), floor {:.2f} s ({:.1f}/s), ratio {:.2f}\n", o, n / o, f,
             n / f, o / f);
  printLoad(loadBefore);
  return 0;
}

}  // namespace halvern::devcloud
