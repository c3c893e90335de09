#include <gtest/gtest.h>

#include "cloud_run.h"
#include "support/peer_process.h"

namespace halvern::testing {
namespace {

// Each kind of bench runs end to end at a small size against the real broker and prints its
// figures beside its floor's. The brokers that startup starts bootstrap clients of their own;
// send still reaches the running broker afterwards.
TEST(DevcloudBench, EveryKindMeasuresTheBrokerAgainstItsFloor) {
  CloudRun run;
  const std::string dir = run.Dir().string();
  const auto logs = run.Dir().parent_path();

  auto roundtrip = RunDevcloud(logs, {"bench", dir, "roundtrip", "--count", "5"});
  EXPECT_EQ(roundtrip.status, 0) << roundtrip.out;
  EXPECT_TRUE(
      LinesMatch("round trip: 5 checkouts of bench-trivial.sh ...\n...\n"
                 "  broker ... ms ... ms\n  floor ... ms ... ms\n  ratio ...\n  load average before: ...",
                 roundtrip.out))
      << roundtrip.out;

  auto throughput = RunDevcloud(logs, {"bench", dir, "throughput", "--count", "20", "--repeat", "1"});
  EXPECT_EQ(throughput.status, 0) << throughput.out;
  EXPECT_TRUE(
      LinesMatch("  run 1 broker ... requests/s\n...\n  median  broker ... ratio ...", throughput.out))
      << throughput.out;

  auto idle = RunDevcloud(logs, {"bench", dir, "idle", "--seconds", "1"});
  EXPECT_EQ(idle.status, 0) << idle.out;
  EXPECT_TRUE(
      LinesMatch("idle cost over 1 s: broker process ...\n...\n  broker ... MiB ... ms ...\n"
                 "  floor ... MiB        1 ... ms ...",
                 idle.out))
      << idle.out;

  auto startup = RunDevcloud(logs, {"bench", dir, "startup", "--count", "1", "--broker", HALVERN_BROKER_EXE});
  EXPECT_EQ(startup.status, 0) << startup.out;
  EXPECT_TRUE(LinesMatch(
      "start to subscribed: 1 starts ...\n...\n  broker ... ms ... ms\n  floor ... ms ... ms", startup.out))
      << startup.out;
  auto after = run.Send({"checkout"});
  EXPECT_EQ(after.status, 0) << after.out;

  auto unknown = RunDevcloud(logs, {"bench", dir, "everything"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.out.find("unknown benchmark \"everything\""), std::string::npos) << unknown.out;
}

}  // namespace
}  // namespace halvern::testing
