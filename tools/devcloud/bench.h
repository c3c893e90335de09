#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "cloud_state.h"
#include "kit/bootstrap_endpoint.h"
#include "layout.h"

namespace halvern::devcloud {

inline constexpr const char* kBenchUsage =
    "usage: halvern-devcloud bench DIR roundtrip|throughput|startup|idle\n"
    "         [--count N] [--repeat N] [--seconds N] [--broker PATH] [--pid PID]\n";

enum class BenchKind { RoundTrip, Throughput, Startup, Idle };

struct BenchOptions {
  std::string dir;
  BenchKind kind = BenchKind::RoundTrip;
  int count = 0;       // requests (roundtrip, throughput) or starts (startup); 0: the kind's default
  int repeat = 3;      // throughput: runs of each side
  int seconds = 60;    // idle: the window
  std::string broker;  // startup: the executable; empty: halvern-broker beside this one
  pid_t pid = 0;       // idle: the broker; 0: the one running with this cloud's configuration
};

util::Result<BenchOptions> ParseBenchOptions(const std::vector<std::string>& args);

// What every benchmark works with: the running cloud and the broker's newest client.
struct BenchEnv {
  Layout layout;
  CloudInfo cloud;
  devkit::IssuedClient client;
};

// halvern-devcloud bench DIR KIND: a figure of the broker running against the local cloud in DIR
// (or, for startup, of brokers it starts), each against its floor measured in the same run.
int Bench(const std::vector<std::string>& args);

int BenchRoundTrip(const BenchEnv& env, const BenchOptions& options);
int BenchThroughput(const BenchEnv& env, const BenchOptions& options);
int BenchStartup(const BenchEnv& env, const BenchOptions& options);
int BenchIdle(const BenchEnv& env, const BenchOptions& options);

// Prints the error; the exit status of a failed benchmark.
int BenchFail(const std::string& message);

}  // namespace halvern::devcloud
