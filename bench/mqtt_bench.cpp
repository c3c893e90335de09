// QoS 1 publish round trips (PUBLISH, then wait for its PUBACK, one at a time) through a local
// mosquitto over TLS: our client against mosquitto_pub --repeat doing the same work, both timed
// from connecting to the last PUBACK, in one run. The counter "ratio" is ours / mosquitto_pub.
//
//   build/<dir>/bench/mqtt_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "mqtt5/client.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace {

using namespace halvern;
using Clock = std::chrono::steady_clock;

struct Broker {
  testing::TempDir dir;
  testing::TestCA ca{dir / "ca"};
  testing::Mosquitto mosquitto{dir / "mosquitto", ca};
};

Broker& SharedBroker() {
  static Broker broker;
  return broker;
}

double OursSeconds(Broker& broker, int messages) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->load_verify_file(broker.ca.CertPath().string());
  mqtt5::ClientOptions options;
  options.server = {{"127.0.0.1", static_cast<std::uint16_t>(broker.mosquitto.port())}, true};
  options.backoff = [](int) { return std::chrono::milliseconds(100); };
  options.client_id = "bench-ours";
  options.clean_start = true;
  options.tls.context = tls;

  std::mutex mu;
  std::condition_variable cv;
  bool up = false;
  mqtt5::ClientCallbacks callbacks;
  callbacks.on_connection_up = [&](mqtt5::Client&, const mqtt5::Connack&) {
    std::lock_guard lock(mu);
    up = true;
    cv.notify_all();
  };

  const auto start = Clock::now();
  auto client = mqtt5::Client::Start(options, callbacks, util::Context::Background());
  if (!client) throw std::runtime_error(client.error().Text());
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return up; }))
      throw std::runtime_error("no connection");
  }
  mqtt5::Publish message;
  message.topic = "bench/ours";
  message.payload = std::string(64, 'x');
  message.qos = mqtt5::QoS::AtLeastOnce;
  for (int i = 0; i < messages; ++i) {
    auto result =
        (*client)->Publish(util::Context::Background().WithTimeout(std::chrono::seconds(10)), message);
    if (!result) throw std::runtime_error(result.error().Text());
  }
  (*client)->Stop();
  (*client)->Done().Wait();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double MosquittoPubSeconds(Broker& broker, int messages) {
  const auto start = Clock::now();
  const int rc = testing::RunProgram(
      {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.mosquitto.port()), "--cafile",
       broker.ca.CertPath().string(), "-V", "mqttv5", "-i", "bench-pub", "-q", "1", "-t", "bench/pub", "-m",
       std::string(64, 'x'), "--repeat", std::to_string(messages)},
      broker.dir / "pub.log");
  if (rc != 0) throw std::runtime_error("mosquitto_pub failed: " + testing::ReadFile(broker.dir / "pub.log"));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_Qos1PublishRoundTrips(benchmark::State& state) {
  Broker& broker = SharedBroker();
  const int messages = static_cast<int>(state.range(0));
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    ours += OursSeconds(broker, messages);
    theirs += MosquittoPubSeconds(broker, messages);
  }
  const double n = static_cast<double>(state.iterations()) * messages;
  state.counters["ours_us_per_msg"] = ours / n * 1e6;
  state.counters["mosquitto_pub_us_per_msg"] = theirs / n * 1e6;
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_Qos1PublishRoundTrips)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
