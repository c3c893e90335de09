// One request through the whole pipeline (open, decode, dispatch, spawn, seal, publish at QoS 1
// through a local mosquitto) against its floor: the same script spawned bare plus one QoS 1
// publish round trip of a payload as large as the response, on the same connection. The two sides
// alternate in one loop so that both see the same machine load; "ratio" is pipeline / floor.
//
// The same request delivered over MQTT: the service side publishes it to the broker client's
// request topic, and the broker client hands it to the MessageHandler as the broker's connection
// manager does, until the response reaches the service side; against the same floor plus one QoS 1
// publish of the request by the service side.
//
// Then throughput: 1,000 requests queued at once on the ten execution slots, against 1,000 bare
// spawns of the same script by ten threads at once.
//
//   build/default/bench/pipeline_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crypto/securer.h"
#include "executor/command_executor.h"
#include "executor/default_action_executor.h"
#include "executor/request_executor.h"
#include "logging/handler.h"
#include "logging/rolling_writer.h"
#include "logging/status_board.h"
#include "model/encrypted_payload.h"
#include "model/response.h"
#include "mqtt/broker_client.h"
#include "mqtt5/client.h"
#include "mqtt5/options.h"
#include "pipeline/message_handler.h"
#include "pipeline/offline_client.h"
#include "support/peers.h"
#include "support/script_by_name.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

extern char** environ;

namespace {

using namespace halvern;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kQueuedRequests = 1000;
constexpr int kParallelSpawners = pipeline::kExecutionSlots;
// Far above any run's length, so that no queued request is refused as expiring.
constexpr std::int64_t kRequestLifetimeSeconds = 3600;
constexpr auto kResponseWait = 60s;
constexpr const char* kRequestTopic = "req/bench";

double processCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::unique_ptr<mqtt5::Client> startClient(int port, const std::string& id, mqtt5::ClientCallbacks callbacks,
                                           std::function<bool(const util::Context&)> waitForRoom = {}) {
  mqtt5::ClientOptions options;
  options.waitForRoom = std::move(waitForRoom);
  options.receiveMaximum = 32;
  options.server = *mqtt5::ParseServerUrl("mqtt://127.0.0.1:" + std::to_string(port));
  options.backoff = [](int round) { return std::chrono::milliseconds(round == 0 ? 0 : 100); };
  options.clientId = id;
  options.cleanStart = true;
  auto client = mqtt5::Client::Start(std::move(options), std::move(callbacks), util::Context::Background());
  if (!client) throw std::runtime_error(client.error().Text());
  return std::move(*client);
}

// mosquitto (plain TCP on loopback), a connected broker client wired to a MessageHandler as the
// broker wires it, and a service-side subscriber that receives every response.
class Rig {
 public:
  Rig() : ca_(dir_ / "ca") {
    testing::MosquittoOptions options;
    options.tls = false;
    // As the local cloud's: otherwise an answer that follows an acknowledgement waits for the
    // peer's delayed ACK (40 ms).
    options.extraConfig = "set_tcp_nodelay true\n";
    mosquitto_ = std::make_unique<testing::Mosquitto>(dir_ / "mosquitto", ca_, options);

    // The broker's records go to a log file, as in production, not to the benchmark's output.
    logging::SetDefault(logging::NewHandler(
        logging::NewRollingWriter((dir_ / "broker.log").string(), 100, 7, std::int64_t{1} << 30),
        logging::Format::Text, logging::Level::Info));
    // And the status board beside it, which every answer updates.
    logging::status::Open(dir_ / logging::status::kFileName, "bench", "bench");

    script_ = (dir_ / "scripts" / "trivial.sh").string();
    testing::WriteFile(script_, "#!/bin/sh\necho ok\n", 0755);

    startService();
    client_ = connectBrokerClient("bench");

    executor::RequestExecutor::CommandRetrieverMap retrievers{
        {std::string(model::kCategoryPermission),
         std::make_shared<halvern::testing::ScriptByName>(dir_ / "scripts")}};
    executor::RequestExecutor::ActionExecutorMap actions{
        {std::string(model::kActionCheckout), std::make_shared<executor::DefaultActionExecutor>(commands_)}};
    inUse_.Add(client_->serial);
    publisher_.AddContext(client_);
    handler_ = std::make_unique<pipeline::MessageHandler>(
        std::make_shared<executor::RequestExecutor>(retrievers, actions), inUse_, tracker_, publisher_,
        [](const std::string&, const std::string&) { return true; });
    attachHandler();

    // One request to learn the size of a response and to check that the script really succeeds.
    handler_->HandleMessage(client_->serial, SealedRequest(), kRequestLifetimeSeconds);
    auto first = Drain(1, 0);
    floorPayload_ = std::string(first.front().size(), 'x');
  }

  ~Rig() {
    publisher_.Close();
    handler_.reset();
    (void)client_->client->Disconnect(util::Context::Background());  // teardown: nothing to do if it fails
    service_->Stop();
    service_->Done().Wait();
  }

  // A checkout of the trivial script under a fresh message identifier, sealed for the client.
  std::string SealedRequest() {
    const std::string json =
        R"({"messageId":"bench-)" + std::to_string(++serial_) +
        R"(","category":"permission","permission":{"name":"trivial","action":"CHECKOUT","timeout":10}})";
    auto sealed = client_->messageSecurer->Encrypt(json);
    if (!sealed) throw std::runtime_error(sealed.error().Text());
    return model::EncodeEncryptedPayload({.cipherText = *sealed});
  }

  // Queues the messages and waits until every one is handled, its response acknowledged.
  void RunPipeline(std::vector<std::string> sealed) {
    for (auto& payload : sealed)
      handler_->HandleMessage(client_->serial, std::move(payload), kRequestLifetimeSeconds);
    if (!handler_->WaitIdle(util::Context::Background().WithTimeout(kResponseWait * 10)))
      throw std::runtime_error("the pipeline did not finish");
  }

  // Publishes the request from the service side to the broker client's request topic; the response
  // arrives at the service side (Drain).
  void SendRequest(std::string sealed) {
    mqtt5::Publish message;
    message.topic = kRequestTopic;
    message.payload = std::move(sealed);
    message.qos = mqtt5::QoS::AtLeastOnce;
    auto result = service_->Publish(util::Context::Background().WithTimeout(kResponseWait), message);
    if (!result) throw std::runtime_error(result.error().Text());
  }

  // The floor of a delivered request: the request published by the service side, to no subscriber.
  void SendFloorRequest(std::string sealed) {
    mqtt5::Publish message;
    message.topic = "req/floor";
    message.payload = std::move(sealed);
    message.qos = mqtt5::QoS::AtLeastOnce;
    auto result = service_->Publish(util::Context::Background().WithTimeout(kResponseWait), message);
    if (!result) throw std::runtime_error(result.error().Text());
  }

  // The floor of one request: the script spawned bare, then one QoS 1 round trip.
  void RunFloor() {
    SpawnBare();
    mqtt5::Publish message;
    message.topic = "resp/floor";
    message.payload = floorPayload_;
    message.qos = mqtt5::QoS::AtLeastOnce;
    auto result = client_->client->Publish(util::Context::Background().WithTimeout(kResponseWait), message);
    if (!result) throw std::runtime_error(result.error().Text());
  }

  void SpawnBare() const {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(script_.c_str()), nullptr};
    pid_t pid;
    const int rc = ::posix_spawn(&pid, script_.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("spawn failed");
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("script failed");
  }

  // Waits for the service side to hold that many pipeline responses and floor messages, checks
  // that every response is a success carrying the script's output, and hands back the payloads.
  std::vector<std::string> Drain(std::size_t responses, std::size_t floors) {
    std::vector<std::string> taken;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, kResponseWait,
                        [&] { return responses_.size() >= responses && floors_ >= floors; }))
        throw std::runtime_error("responses missing at the service side");
      taken.assign(responses_.begin(), responses_.begin() + static_cast<std::ptrdiff_t>(responses));
      responses_.erase(responses_.begin(), responses_.begin() + static_cast<std::ptrdiff_t>(responses));
      floors_ -= floors;
    }
    for (const auto& payload : taken) {
      auto envelope = model::DecodeEncryptedPayload(payload);
      if (!envelope) throw std::runtime_error("response envelope unreadable");
      auto plain = client_->messageSecurer->Decrypt(envelope->cipherText);
      if (!plain) throw std::runtime_error("response not sealed with the message key");
      auto response = model::DecodeResponse(*plain);
      if (!response || response->status != model::Status::Success)
        throw std::runtime_error("request failed: " + (response ? response->String() : std::string(*plain)));
      auto credential = client_->credentialSecurer->Decrypt(response->credential);
      if (!credential || *credential != "ok\n")
        throw std::runtime_error("credential is not the script's output");
    }
    return taken;
  }

 private:
  void startService() {
    auto subscribed = std::make_shared<std::promise<bool>>();
    // A reconnect subscribes again; the first answer is the one waited for.
    auto answered = std::make_shared<std::once_flag>();
    mqtt5::ClientCallbacks callbacks;
    callbacks.onConnectionUp = [subscribed, answered](mqtt5::Client& client, const mqtt5::Connack&) {
      mqtt5::Subscription filter;
      filter.topicFilter = "resp/#";
      filter.maxQos = mqtt5::QoS::AtLeastOnce;
      auto ack = client.Subscribe(util::Context::Background().WithTimeout(10s), {filter});
      std::call_once(*answered, [&] { subscribed->set_value(ack.has_value()); });
    };
    service_ = startClient(mosquitto_->Port(), "service", std::move(callbacks));
    service_->AddPublishHandler([this](const mqtt5::Publish& p) -> util::Result<bool> {
      std::lock_guard lock(mu_);
      if (p.topic == "resp/floor") {
        ++floors_;
      } else {
        responses_.push_back(p.payload);
      }
      cv_.notify_all();
      return true;
    });
    auto ready = subscribed->get_future();
    if (ready.wait_for(20s) != std::future_status::ready || !ready.get())
      throw std::runtime_error("service side not subscribed");
  }

  // As the connection manager attaches the handler to a client in service.
  void attachHandler() {
    client_->client->AddOnPublishReceived(
        [this](const mqtt5::Publish& publish) -> util::Result<bool> {
          handler_->HandleMessage(client_->serial, publish.payload, kRequestLifetimeSeconds);
          return true;
        },
        [this](const mqtt5::Publish& publish) {
          return handler_->OfferMessage(client_->serial, publish.payload, kRequestLifetimeSeconds);
        });
  }

  mqtt::BrokerClientPtr connectBrokerClient(const std::string& id) {
    auto managed = std::make_shared<mqtt::ManagedClient>();
    mqtt5::ClientCallbacks callbacks;
    callbacks.onConnectionUp = [state = managed->State()](mqtt5::Client& client, const mqtt5::Connack&) {
      mqtt5::Subscription filter;
      filter.topicFilter = kRequestTopic;
      filter.maxQos = mqtt5::QoS::AtLeastOnce;
      if (client.Subscribe(util::Context::Background().WithTimeout(10s), {filter})) state->connected = true;
    };
    callbacks.onConnectionDown = [state = managed->State()](const util::Error&) {
      state->connected = false;
      return true;
    };
    // As the broker's clients: deliveries wait for room in the handler's queue.
    managed->SetMqttClient(
        startClient(mosquitto_->Port(), id, std::move(callbacks),
                    [this](const util::Context& stop) { return handler_ && handler_->WaitForRoom(stop); }));
    const auto until = Clock::now() + 20s;
    while (!managed->IsConnected()) {
      if (Clock::now() > until) throw std::runtime_error("broker client not connected");
      std::this_thread::sleep_for(10ms);
    }
    return pipeline::testing::RespondingClient(id, std::move(managed));
  }

  testing::TempDir dir_;
  testing::TestCA ca_;
  std::unique_ptr<testing::Mosquitto> mosquitto_;
  std::string script_;
  std::unique_ptr<mqtt5::Client> service_;
  mqtt::BrokerClientPtr client_;
  executor::CommandExecutor commands_;
  pipeline::InUseManager inUse_;
  pipeline::RequestTracker tracker_;
  pipeline::Publisher publisher_;
  std::unique_ptr<pipeline::MessageHandler> handler_;
  std::string floorPayload_;
  int serial_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> responses_;
  std::size_t floors_ = 0;
};

std::unique_ptr<Rig>& sharedRig() {
  static std::unique_ptr<Rig> rig;
  if (!rig) rig = std::make_unique<Rig>();
  return rig;
}

// Work a side leaves to other threads once its wait returned (a worker's steps after the response,
// the log writer's line) is done within this: the CPU window stays open that long, so that the
// work is charged to its own side and not to the side timed next.
constexpr auto kSettle = 5ms;

// Wall and process CPU time of one side, summed over the iterations.
struct Side {
  double wall = 0;
  double cpu = 0;
  template <typename F>
  void Time(F&& f) {
    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    f();
    wall += seconds(Clock::now() - t0);
    std::this_thread::sleep_for(kSettle);
    cpu += processCpuSeconds() - cpu0;
  }
};

// Means per request of each side and their ratios.
void reportSides(benchmark::State& state, const Side& pipeline, const Side& floor) {
  const double n = static_cast<double>(state.iterations());
  state.counters["pipeline_us"] = pipeline.wall / n * 1e6;
  state.counters["floor_us"] = floor.wall / n * 1e6;
  state.counters["ratio"] = pipeline.wall / floor.wall;
  state.counters["pipeline_cpu_us"] = pipeline.cpu / n * 1e6;
  state.counters["floor_cpu_us"] = floor.cpu / n * 1e6;
  state.counters["cpu_ratio"] = pipeline.cpu / floor.cpu;
}

void BM_RequestOverFloor(benchmark::State& state) {
  Rig& rig = *sharedRig();
  Side pipeline, floor;
  for (auto _ : state) {
    std::vector<std::string> one{rig.SealedRequest()};
    // Each side's message reaches the service side before the other side's timing starts, so
    // that its delivery is charged to neither.
    pipeline.Time([&] { rig.RunPipeline(std::move(one)); });
    rig.Drain(1, 0);
    floor.Time([&] { rig.RunFloor(); });
    rig.Drain(0, 1);
  }
  reportSides(state, pipeline, floor);
}

void BM_DeliveredRequestOverFloor(benchmark::State& state) {
  Rig& rig = *sharedRig();
  Side pipeline, floor;
  for (auto _ : state) {
    std::string sealed = rig.SealedRequest();
    std::string copy = sealed;
    pipeline.Time([&] {
      rig.SendRequest(std::move(sealed));
      rig.Drain(1, 0);
    });
    floor.Time([&] {
      rig.SendFloorRequest(std::move(copy));
      rig.RunFloor();
      rig.Drain(0, 1);
    });
  }
  reportSides(state, pipeline, floor);
}

void BM_QueuedThroughput(benchmark::State& state) {
  Rig& rig = *sharedRig();
  Side pipeline, floor;
  bool pipelineFirst = true;
  for (auto _ : state) {
    std::vector<std::string> sealed;
    sealed.reserve(kQueuedRequests);
    for (int i = 0; i < kQueuedRequests; ++i) sealed.push_back(rig.SealedRequest());
    auto runPipeline = [&] {
      pipeline.Time([&] { rig.RunPipeline(std::move(sealed)); });
      rig.Drain(kQueuedRequests, 0);
    };
    auto runFloor = [&] {
      floor.Time([&] {
        std::vector<std::jthread> spawners;
        spawners.reserve(kParallelSpawners);
        for (int t = 0; t < kParallelSpawners; ++t)
          spawners.emplace_back([&] {
            for (int i = 0; i < kQueuedRequests / kParallelSpawners; ++i) rig.SpawnBare();
          });
      });
    };
    // Each side takes seconds, long enough for the machine's load to drift: the order alternates.
    if (pipelineFirst) {
      runPipeline();
      runFloor();
    } else {
      runFloor();
      runPipeline();
    }
    pipelineFirst = !pipelineFirst;
  }
  const double n = static_cast<double>(state.iterations()) * kQueuedRequests;
  state.counters["pipeline_per_s"] = n / pipeline.wall;
  state.counters["floor_per_s"] = n / floor.wall;
  state.counters["ratio"] = pipeline.wall / floor.wall;
  state.counters["pipeline_cpu_us"] = pipeline.cpu / n * 1e6;
  state.counters["floor_cpu_us"] = floor.cpu / n * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RegisterBenchmark("BM_RequestOverFloor", BM_RequestOverFloor)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(150)
      ->Repetitions(3);
  benchmark::RegisterBenchmark("BM_DeliveredRequestOverFloor", BM_DeliveredRequestOverFloor)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(150)
      ->Repetitions(3);
  benchmark::RegisterBenchmark("BM_QueuedThroughput", BM_QueuedThroughput)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(4);
  benchmark::RunSpecifiedBenchmarks();
  sharedRig().reset();
  benchmark::Shutdown();
  return 0;
}
