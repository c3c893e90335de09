/*
 * Turns the arguments of the bench command into options, loads the state of the local cloud and
 * hands both to the benchmark of the chosen kind. Wrong usage ends with status 2 and the usage
 * text, a failure after that with status 1 through BenchFail. The environment is complete before a
 * benchmark starts, including the stored client for the two kinds that require one.
 */
#include "bench.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <utility>

#include "logging/logger.h"

namespace halvern::devcloud {
namespace {

constexpr std::array<std::pair<const char*, BenchKind>, 4> kKinds{{{"roundtrip", BenchKind::RoundTrip},
                                                                   {"throughput", BenchKind::Throughput},
                                                                   {"startup", BenchKind::Startup},
                                                                   {"idle", BenchKind::Idle}}};
constexpr int kDefaultRequests = 1000;
constexpr int kDefaultStarts = 10;
// MQTT packet identifiers have 16 bits, at most 65535, so a run of this size fits.
constexpr int kMaxCount = 60000;  // packet identifiers are not reused within a run

util::Result<int> positive(const std::string& option, const std::string& text, int max) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit and still reports success; comparing
  // end refuses "10x". Empty text and numbers too large for an int set ec, while "-5" parses and
  // fails the range.
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > max)
    return util::Fail(fmt::format("{} wants a whole number from 1 to {}, not \"{}\"", option, max, text));
  return value;
}

}  // namespace

util::Result<BenchOptions> ParseBenchOptions(const std::vector<std::string>& args) {
  if (args.size() < 2) return util::Fail("bench needs a directory and a kind");
  BenchOptions o;
  o.dir = args[0];
  bool known = false;
  for (const auto& [name, kind] : kKinds) {
    if (args[1] == name) {
      o.kind = kind;
      known = true;
    }
  }
  if (!known) return util::Fail("unknown benchmark \"" + args[1] + "\"");
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& option = args[i];
    // Each option takes a value, so a last argument without one is refused before its name is even
    // looked at.
    if (i + 1 >= args.size()) return util::Fail(option + " wants a value");
    const std::string& value = args[++i];
    // Starts as a success so that --broker, which parses no number, passes the check after the
    // chain.
    util::Result<int> n = 0;
    if (option == "--count") {
      n = positive(option, value, kMaxCount);
      if (n) o.count = *n;
    } else if (option == "--repeat") {
      n = positive(option, value, 100);
      if (n) o.repeat = *n;
    } else if (option == "--seconds") {
      n = positive(option, value, 3600);
      if (n) o.seconds = *n;
    } else if (option == "--pid") {
      // 1 << 22 = 4194304 is the upper limit for process IDs on 64-bit Linux.
      n = positive(option, value, 1 << 22);
      if (n) o.pid = *n;
    } else if (option == "--broker") {
      o.broker = value;
    } else {
      return util::Fail("unknown option " + option);
    }
    if (!n) return util::Fail(n.error());
  }
  // 0 can only mean that --count was not given, since positive() refuses it. Startup then gets 10,
  // the other kinds 1000.
  if (o.count == 0) o.count = o.kind == BenchKind::Startup ? kDefaultStarts : kDefaultRequests;
  return o;
}

int BenchFail(const std::string& message) {
  fmt::print(stderr, "halvern-devcloud bench: {}\n", message);
  return 1;
}

int Bench(const std::vector<std::string>& args) {
  auto parsed = ParseBenchOptions(args);
  if (!parsed) {
    fmt::print(stderr, "halvern-devcloud: {}\n{}", parsed.error().Text(), kBenchUsage);
    return 2;
  }
  logging::SetDefault(nullptr);
  const Layout layout(parsed->dir);
  auto cloud = LoadCloudInfo(layout);
  if (!cloud) return BenchFail(cloud.error().Text());
  devkit::IssuedClient client;
  // Startup and idle do not read env.client, so a missing one does not stop them and they get an
  // empty one.
  if (parsed->kind == BenchKind::RoundTrip || parsed->kind == BenchKind::Throughput) {
    auto latest = LoadClient(layout.LatestClient());
    if (!latest) return BenchFail("no broker has bootstrapped with this cloud yet: start one first");
    client = std::move(*latest);
  }
  const BenchEnv env{layout, std::move(*cloud), std::move(client)};
  switch (parsed->kind) {
    case BenchKind::RoundTrip:
      return BenchRoundTrip(env, *parsed);
    case BenchKind::Throughput:
      return BenchThroughput(env, *parsed);
    case BenchKind::Startup:
      return BenchStartup(env, *parsed);
    case BenchKind::Idle:
      return BenchIdle(env, *parsed);
  }
  // Not reached with options from ParseBenchOptions, which takes the kind from kKinds; it gives
  // the function a result on every path.
  return 2;
}

}  // namespace halvern::devcloud
