// The fixtures other tests rely on: if a peer cannot be started here, this says so first.
#include "support/peers.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>

#include "support/https_server.h"
#include "support/temp_dir.h"

namespace halvern::testing {
namespace {

TEST(PeersTest, MosquittoAcceptsTlsClientTrustingTheTestCA) {
  TempDir dir;
  TestCA ca(dir / "ca");
  Mosquitto broker(dir / "mosquitto", ca);
  // The client id given with -i doubles as the text to look for in the broker's log afterwards.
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
  // This CA did not issue the broker's certificate, so mosquitto_pub, told to trust it alone,
  // fails its own verification and exits with an error.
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
  // An https target makes curl ask for a CONNECT tunnel, and %{http_connect} prints the proxy's
  // status for that request. Nothing needs to listen on the target port, as the proxy turns the
  // request down first.
  int without = RunProgram({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_connect}", "--proxy", proxy.Url(),
                            "--max-time", "5", target},
                           dir / "without.log");
  EXPECT_NE(without, 0);
  EXPECT_NE(ReadFile(dir / "without.log").find("407"), std::string::npos) << ReadFile(dir / "without.log");
}

// The TCP_NODELAY setting of each connection this process accepted on port.
std::vector<int> acceptedNoDelay(int port) {
  std::vector<int> found;
  // The server under test runs in this process, so its sockets are among the descriptors listed
  // here by number. Entries that are not sockets fail the first getsockopt and are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening) continue;
    sockaddr_in local{};
    socklen_t localLen = sizeof local;
    // A client socket in this same process has port as its remote end and another port as its
    // local one, so comparing the local port keeps just the server's side.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port)
      continue;
    int noDelay = 0;
    len = sizeof noDelay;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len) == 0) found.push_back(noDelay);
  }
  return found;
}

// A keep-alive client would otherwise wait for its delayed ACK before the rest of each answer.
TEST(PeersTest, HttpsServerTurnsNagleOffOnAcceptedConnections) {
  TempDir dir;
  TestCA ca(dir / "ca");
  HttpsServer server(ca.Issue("server"));
  server.Raw().Get(
      "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.Start();
  httplib::SSLClient client("127.0.0.1", server.Port());
  client.set_ca_cert_path(ca.CertPath().string());
  // Keeping the connection alive leaves the server's socket open after the answer, so that
  // acceptedNoDelay can still find it; the expected list holds one entry of value 1.
  client.set_keep_alive(true);
  auto res = client.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(acceptedNoDelay(server.Port()), std::vector<int>{1}) << "one kept-alive connection, Nagle off";
}

}  // namespace
}  // namespace halvern::testing
