/*
 * Gives the benchmarks their common tools: statistics over measured times, the machine's load, a
 * bare script spawn as the floor, and the MQTT side of the service. A benchmark connects with
 * ServiceClient and then passes that client to AwaitPublish, which reads and acknowledges on it
 * until a wanted message comes. The functions share no state of their own, and failures to spawn,
 * connect or read come back as a Status or Result.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>

#include "kit/files.h"
#include "kit/local_cloud.h"

extern char** environ;

namespace halvern::devcloud {
double Seconds(BenchClock::duration d) { return std::chrono::duration<double>(d).count(); }

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // For 20 values, p = 50 gives rank 10 and p = 99 gives 19.8, rounded up to 20. The clamp lifts
  // the rank 0 of p = 0 to the smallest value.
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double Median(std::vector<double> values) { return Percentile(std::move(values), 50); }

std::string LoadAverage() {
  const auto text = devkit::ReadFile("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  if (std::sscanf(text.c_str(), "%lf %lf %lf", &one, &five, &fifteen) != 3) return "unknown";
  return fmt::format("{:.2f}, {:.2f}, {:.2f}", one, five, fifteen);
}

util::Status SpawnBare(const std::filesystem::path& script) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is redirected; the script's error output still reaches the terminal or
  // wherever the benchmark's own goes.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string path = script.string();
  char sh[] = "/bin/sh";
  char* argv[] = {sh, const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  // Released before rc is examined, so the failure path needs no cleanup of its own.
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return util::Fail("spawn /bin/sh " + path + " failed");
  int status = 0;
  // The wait also reaps the child. A script killed by a signal has no exit code and counts as
  // failed, like one with a nonzero code.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return util::Fail("/bin/sh " + path + " failed");
  return {};
}

util::Result<std::unique_ptr<devkit::PlainMqttClient>> ServiceClient(const CloudInfo& cloud,
                                                                     const std::string& name) {
  // The random suffix keeps client IDs distinct, because an MQTT server drops the older connection
  // when a second one arrives with the same ID.
  return devkit::PlainMqttClient::Connect(
      cloud.mqttPort, cloud.caFile, "devcloud-bench-" + name + "-" + devkit::RandomHex(4), kBenchReadTimeout);
}

util::Result<devkit::PlainMqttClient::ReceivedPublish> AwaitPublish(devkit::PlainMqttClient& client,
                                                                    const std::vector<std::string>& topics,
                                                                    int* pubacks) {
  for (;;) {
    auto packet = client.Read();
    if (!packet) return util::Fail(packet.error());
    if (packet->Type() == devkit::PlainMqttClient::kPuback) {
      if (pubacks) ++*pubacks;
      continue;
    }
    if (packet->Type() != devkit::PlainMqttClient::kPublish) continue;
    auto publish = devkit::PlainMqttClient::DecodePublish(*packet);
    if (!publish) return util::Fail(publish.error());
    // QoS 0 messages have no identifier and get no PUBACK. The acknowledgement comes before the
    // topic check, so unwanted messages do not stay pending at the server.
    if (publish->packetID != 0) {
      if (auto st = client.Write(devkit::PlainMqttClient::EncodePuback(publish->packetID)); !st)
        return util::Fail(st.error());
    }
    if (std::find(topics.begin(), topics.end(), publish->topic) != topics.end()) return std::move(*publish);
  }
}

}  // namespace halvern::devcloud
