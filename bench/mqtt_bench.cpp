// The MQTT client alone: QoS 1 publish round trips (PUBLISH, then wait for its PUBACK, one at a
// time) through a local mosquitto over TLS, our client against two floors and a peer, all
// connected to the same mosquitto before any timing:
// - the floor: a blocking OpenSSL client in this process that writes a pre-encoded PUBLISH and
//   reads the PUBACK on its own thread (devkit::PlainMqttClient), OpenSSL's defaults otherwise;
// - the read-ahead floor: the same client with OpenSSL's read-ahead on, so that one PUBACK costs
//   one receive (the plain floor reads a record's header, then its body);
// - the peer: libmosquitto, driven by the caller (mosquitto_loop on the calling thread until the
//   publish callback for that message), TCP_NODELAY. A benchmark peer only: nothing else links it.
//
// Trials interleave: each trial times a batch of round trips on every side in turn, the order
// rotating from trial to trial, so that all see the same machine load. Counters: median and
// minimum per message of each side, the median of the per-trial ratios ours / other side, the
// ratio of the minima, and the process CPU time per message of each side.
//
//   build/<dir>/bench/mqtt_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/plain_mqtt_client.h"
#include "mqtt5/client.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace {

using namespace halvern;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayloadBytes = 64;
constexpr auto kPublishTimeout = std::chrono::seconds(10);

struct Broker {
  testing::TempDir dir;
  testing::TestCA ca{dir / "ca"};
  testing::Mosquitto mosquitto{dir / "mosquitto", ca};
};

Broker& sharedBroker() {
  static Broker broker;
  return broker;
}

double cpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Sample {
  double wall = 0;  // seconds per message
  double cpu = 0;
};

template <typename Body>
Sample timed(int messages, Body&& body) {
  const double cpu = cpuSeconds();
  const auto start = Clock::now();
  body();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return {wall / messages, (cpuSeconds() - cpu) / messages};
}

class Ours {
 public:
  explicit Ours(Broker& broker) {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    tls->load_verify_file(broker.ca.CertPath().string());
    mqtt5::ClientOptions options;
    options.server = {{"127.0.0.1", static_cast<std::uint16_t>(broker.mosquitto.Port())}, true};
    options.backoff = [](int) { return std::chrono::milliseconds(100); };
    options.clientId = "bench-ours";
    options.cleanStart = true;
    options.tls.context = tls;
    mqtt5::ClientCallbacks callbacks;
    callbacks.onConnectionUp = [this](mqtt5::Client&, const mqtt5::Connack&) {
      std::lock_guard lock(mu_);
      up_ = true;
      cv_.notify_all();
    };
    auto client = mqtt5::Client::Start(options, callbacks, util::Context::Background());
    if (!client) throw std::runtime_error(client.error().Text());
    client_ = std::move(*client);
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return up_; }))
      throw std::runtime_error("no connection");
  }
  ~Ours() {
    client_->Stop();
    client_->Done().Wait();
  }

  Sample Batch(int messages) {
    return timed(messages, [&] {
      for (int i = 0; i < messages; ++i) {
        mqtt5::Publish message;
        message.topic = "bench/ours";
        message.payload = std::string(kPayloadBytes, 'x');
        message.qos = mqtt5::QoS::AtLeastOnce;
        // As the broker's publisher calls it: a deadline per publish.
        auto result = client_->Publish(util::Context::Background().WithTimeout(kPublishTimeout), message);
        if (!result) throw std::runtime_error(result.error().Text());
      }
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool up_ = false;
  std::unique_ptr<mqtt5::Client> client_;
};

class Floor {
 public:
  explicit Floor(Broker& broker, bool readAhead = false)
      : publish_(devkit::PlainMqttClient::EncodePublish(readAhead ? "bench/read-ahead" : "bench/floor",
                                                        std::string(kPayloadBytes, 'x'), 1)) {
    auto client =
        devkit::PlainMqttClient::Connect(broker.mosquitto.Port(), broker.ca.CertPath().string(),
                                         readAhead ? "bench-read-ahead" : "bench-floor", kPublishTimeout);
    if (!client) throw std::runtime_error(client.error().Text());
    client_ = std::move(*client);
    client_->SetReadAhead(readAhead);
  }

  Sample Batch(int messages) {
    return timed(messages, [&] {
      for (int i = 0; i < messages; ++i) {
        if (auto st = client_->Write(publish_); !st) throw std::runtime_error(st.error().Text());
        auto ack = client_->Read();
        if (!ack || ack->Type() != devkit::PlainMqttClient::kPuback) throw std::runtime_error("no PUBACK");
      }
    });
  }

 private:
  std::string publish_;  // one packet identifier serves: each is acknowledged before the next
  std::unique_ptr<devkit::PlainMqttClient> client_;
};

class ReadAheadFloor : public Floor {
 public:
  explicit ReadAheadFloor(Broker& broker) : Floor(broker, true) {}
};

// libmosquitto as its documentation shows a client without its own thread: the caller runs the
// loop until the publish callback names its message.
class Peer {
 public:
  explicit Peer(Broker& broker) : payload_(kPayloadBytes, 'x') {
    static const int kInit = mosquitto_lib_init();
    if (kInit != MOSQ_ERR_SUCCESS) throw std::runtime_error("mosquitto_lib_init failed");
    client_ = mosquitto_new("bench-libmosquitto", true, this);
    if (!client_) throw std::runtime_error("mosquitto_new failed");
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    const std::string ca = broker.ca.CertPath().string();
    check(mosquitto_tls_set(client_, ca.c_str(), nullptr, nullptr, nullptr, nullptr), "tls_set");
    mosquitto_connect_callback_set(client_, [](mosquitto*, void* self, int rc) {
      static_cast<Peer*>(self)->connected_ = rc == 0 ? 1 : -1;
    });
    mosquitto_publish_callback_set(
        client_, [](mosquitto*, void* self, int mid) { static_cast<Peer*>(self)->acked_ = mid; });
    check(mosquitto_connect(client_, "127.0.0.1", broker.mosquitto.Port(), 60), "connect");
    const auto until = Clock::now() + kPublishTimeout;
    while (connected_ == 0 && Clock::now() < until) check(mosquitto_loop(client_, 100, 1), "loop");
    if (connected_ != 1) throw std::runtime_error("libmosquitto: no CONNACK");
  }
  ~Peer() {
    mosquitto_disconnect(client_);
    mosquitto_destroy(client_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  Sample Batch(int messages) {
    return timed(messages, [&] {
      for (int i = 0; i < messages; ++i) {
        int mid = 0;
        check(mosquitto_publish(client_, &mid, "bench/libmosquitto", static_cast<int>(payload_.size()),
                                payload_.data(), 1, false),
              "publish");
        while (acked_ != mid) check(mosquitto_loop(client_, 10000, 1), "loop");
      }
    });
  }

 private:
  static void check(int rc, const char* what) {
    if (rc != MOSQ_ERR_SUCCESS)
      throw std::runtime_error(std::string("libmosquitto ") + what + ": " + mosquitto_strerror(rc));
  }

  std::string payload_;
  mosquitto* client_ = nullptr;
  int connected_ = 0;  // 1 accepted, -1 refused
  int acked_ = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// One side's samples over the trials, and the per-trial ratios of ours to it.
struct Series {
  std::vector<double> wall, cpu, ratios;
};

void report(benchmark::State& state, const std::string& name, const Series& side, const Series& ours) {
  state.counters[name + "_med_us"] = median(side.wall) * 1e6;
  state.counters[name + "_min_us"] = min(side.wall) * 1e6;
  state.counters[name + "_cpu_us"] = median(side.cpu) * 1e6;
  if (&side == &ours) return;
  // ratio_med and ratio_min hold ours / the floor, as before the other sides came.
  const std::string suffix = name == "floor" ? "" : "_" + name;
  state.counters["ratio_med" + suffix] = median(side.ratios);
  state.counters["ratio_min" + suffix] = min(ours.wall) / min(side.wall);
}

void BM_Qos1RoundTripOverFloor(benchmark::State& state) {
  Broker& broker = sharedBroker();
  const int messages = static_cast<int>(state.range(0));
  const int trials = static_cast<int>(state.range(1));
  Ours ours(broker);
  Floor floor(broker);
  ReadAheadFloor readAhead(broker);
  Peer peer(broker);
  constexpr std::size_t kSides = 4;  // ours, floor, read-ahead floor, libmosquitto
  const std::array<std::function<Sample()>, kSides> batch = {
      [&] { return ours.Batch(messages); }, [&] { return floor.Batch(messages); },
      [&] { return readAhead.Batch(messages); }, [&] { return peer.Batch(messages); }};
  std::array<Series, kSides> series;
  for (auto _ : state) {
    // Warm every path (TLS buffers, allocator, caches) before the first trial that counts.
    for (const auto& b : batch) b();
    for (int t = 0; t < trials; ++t) {
      std::array<Sample, kSides> samples;
      for (std::size_t i = 0; i < kSides; ++i) {
        const std::size_t side = (i + static_cast<std::size_t>(t)) % kSides;
        samples[side] = batch[side]();
      }
      for (std::size_t side = 0; side < kSides; ++side) {
        series[side].wall.push_back(samples[side].wall);
        series[side].cpu.push_back(samples[side].cpu);
        series[side].ratios.push_back(samples[0].wall / samples[side].wall);
      }
    }
  }
  const std::array<std::string, kSides> names = {"ours", "floor", "ra", "mosq"};
  for (std::size_t side = 0; side < kSides; ++side) report(state, names[side], series[side], series[0]);
}
// 41 trials of 500 round trips on each side.
BENCHMARK(BM_Qos1RoundTripOverFloor)->Args({500, 41})->Unit(benchmark::kMillisecond)->Iterations(1);

// One side alone, for profiling it (perf record, perf trace -s) without the other:
//   mqtt_bench --benchmark_filter=BM_OursAlone
template <typename Side>
void BM_Alone(benchmark::State& state) {
  Side side(sharedBroker());
  const int messages = static_cast<int>(state.range(0));
  side.Batch(messages);
  Sample total;
  for (auto _ : state) {
    const Sample s = side.Batch(messages);
    total.wall += s.wall;
    total.cpu += s.cpu;
  }
  state.counters["us_per_msg"] = total.wall / static_cast<double>(state.iterations()) * 1e6;
  state.counters["cpu_us_per_msg"] = total.cpu / static_cast<double>(state.iterations()) * 1e6;
}
void BM_OursAlone(benchmark::State& state) { BM_Alone<Ours>(state); }
void BM_FloorAlone(benchmark::State& state) { BM_Alone<Floor>(state); }
void BM_ReadAheadAlone(benchmark::State& state) { BM_Alone<ReadAheadFloor>(state); }
void BM_PeerAlone(benchmark::State& state) { BM_Alone<Peer>(state); }
BENCHMARK(BM_OursAlone)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FloorAlone)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReadAheadAlone)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PeerAlone)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
