// The fixtures other tests rely on: if a peer cannot be started here, this says so first.
#include "support/peers.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace halvern::testing {
namespace {

TEST(PeersTest, MosquittoAcceptsTlsClientTrustingTheTestCA) {
  TempDir dir;
  TestCA ca(dir / "ca");
  Mosquitto broker(dir / "mosquitto", ca);
  int rc =
      RunProgram({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "--cafile",
                  ca.CertPath().string(), "-t", "t", "-m", "hello", "-V", "mqttv5", "-i", "fixture-check"},
                 dir / "pub.log");
  EXPECT_EQ(rc, 0) << ReadFile(dir / "pub.log");
  EXPECT_TRUE(broker.WaitForLog("fixture-check"));
}

TEST(PeersTest, MosquittoRefusesClientWithoutTheCA) {
  TempDir dir;
  TestCA ca(dir / "ca");
  TestCA other(dir / "other", "Someone Else");
  Mosquitto broker(dir / "mosquitto", ca);
  int rc = RunProgram({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "--cafile",
                       other.CertPath().string(), "-t", "t", "-m", "x", "-V", "mqttv5"},
                      dir / "pub.log");
  EXPECT_NE(rc, 0);
}

TEST(PeersTest, TinyproxyDemandsItsCredentials) {
  TempDir dir;
  Tinyproxy proxy(dir.Path(), std::make_pair(std::string("user"), std::string("secret")));
  // curl through the proxy to a closed loopback port: 407 without credentials, a tunnel error with.
  int port = FreeLoopbackPort();
  std::string target = "https://127.0.0.1:" + std::to_string(port) + "/";
  int without = RunProgram({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_connect}", "--proxy", proxy.Url(),
                            "--max-time", "5", target},
                           dir / "without.log");
  EXPECT_NE(without, 0);
  EXPECT_NE(ReadFile(dir / "without.log").find("407"), std::string::npos) << ReadFile(dir / "without.log");
}

}  // namespace
}  // namespace halvern::testing
