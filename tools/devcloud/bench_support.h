#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cloud_state.h"
#include "kit/plain_mqtt_client.h"
#include "layout.h"
#include "util/error.h"

namespace halvern::devcloud {

using BenchClock = std::chrono::steady_clock;

// How long the service's reads wait before the benchmark gives up.
inline constexpr auto kBenchReadTimeout = std::chrono::seconds(120);

// The catalogue entries of the benchmark scripts (written by up beside the samples).
inline constexpr const char* kBenchResourceType = "bench";
inline constexpr const char* kBenchTrivial = "trivial";   // bench-trivial.sh: echo ok
inline constexpr const char* kBenchSleep = "sleep-50ms";  // bench-50ms.sh: sleep 0.05; echo ok
inline constexpr const char* kBenchTrivialScript = "bench-trivial.sh";
inline constexpr const char* kBenchSleepScript = "bench-50ms.sh";

double Seconds(BenchClock::duration d);
// The p-th percentile (0..100) of the values, by nearest rank.
double Percentile(std::vector<double> values, double p);
double Median(std::vector<double> values);
// The 1, 5 and 15 minute load averages, as uptime prints them.
std::string LoadAverage();

// Runs the script as the broker's execution environment does (/bin/sh SCRIPT), output thrown
// away, and waits for it: the bare spawn that a request's script costs at the least.
util::Status SpawnBare(const std::filesystem::path& script);

// The service's side of a benchmark: a plain client (the floor's own kind, so that both sides
// pay the same for it) connected to the local cloud's mosquitto.
util::Result<std::unique_ptr<devkit::PlainMqttClient>> ServiceClient(const CloudInfo& cloud,
                                                                     const std::string& name);

// Reads until a PUBLISH arrives on one of the topics, acknowledging every QoS 1 PUBLISH on the
// way; counts the PUBACKs seen into pubacks.
util::Result<devkit::PlainMqttClient::ReceivedPublish> AwaitPublish(devkit::PlainMqttClient& client,
                                                                    const std::vector<std::string>& topics,
                                                                    int* pubacks = nullptr);

}  // namespace halvern::devcloud
