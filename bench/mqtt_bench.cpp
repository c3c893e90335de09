// The MQTT client alone: QoS 1 publish round trips (PUBLISH, then wait for its PUBACK, one at a
// time) through a local mosquitto over TLS, our client against its floor: a blocking OpenSSL
// client in this process that writes a pre-encoded PUBLISH and reads the PUBACK on its own thread
// (devkit::PlainMqttClient), connected to the same mosquitto. Both connect before any timing.
//
// Trials interleave: each trial times a batch of round trips on one side, then on the other,
// the order swapping from trial to trial, so that both see the same machine load. Counters:
// median and minimum per message of each side, the median of the per-trial ratios ours / floor,
// the ratio of the minima, and the process CPU time per message of each side.
//
//   build/<dir>/bench/mqtt_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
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
  explicit Floor(Broker& broker)
      : publish_(devkit::PlainMqttClient::EncodePublish("bench/floor", std::string(kPayloadBytes, 'x'), 1)) {
    auto client = devkit::PlainMqttClient::Connect(broker.mosquitto.Port(), broker.ca.CertPath().string(),
                                                   "bench-floor", kPublishTimeout);
    if (!client) throw std::runtime_error(client.error().Text());
    client_ = std::move(*client);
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void BM_Qos1RoundTripOverFloor(benchmark::State& state) {
  Broker& broker = sharedBroker();
  const int messages = static_cast<int>(state.range(0));
  const int trials = static_cast<int>(state.range(1));
  Ours ours(broker);
  Floor floor(broker);
  std::vector<double> oursWall, floorWall, oursCpu, floorCpu, ratios;
  for (auto _ : state) {
    // Warm both paths (TLS buffers, allocator, caches) before the first trial that counts.
    ours.Batch(messages);
    floor.Batch(messages);
    for (int t = 0; t < trials; ++t) {
      Sample o;
      Sample f;
      if (t % 2 == 0) {
        o = ours.Batch(messages);
        f = floor.Batch(messages);
      } else {
        f = floor.Batch(messages);
        o = ours.Batch(messages);
      }
      oursWall.push_back(o.wall);
      floorWall.push_back(f.wall);
      oursCpu.push_back(o.cpu);
      floorCpu.push_back(f.cpu);
      ratios.push_back(o.wall / f.wall);
    }
  }
  state.counters["ours_med_us"] = median(oursWall) * 1e6;
  state.counters["floor_med_us"] = median(floorWall) * 1e6;
  state.counters["ratio_med"] = median(ratios);
  state.counters["ours_min_us"] = min(oursWall) * 1e6;
  state.counters["floor_min_us"] = min(floorWall) * 1e6;
  state.counters["ratio_min"] = min(oursWall) / min(floorWall);
  state.counters["ours_cpu_us"] = median(oursCpu) * 1e6;
  state.counters["floor_cpu_us"] = median(floorCpu) * 1e6;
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
BENCHMARK(BM_OursAlone)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FloorAlone)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
