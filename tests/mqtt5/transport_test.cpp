// TLS dialling: what the client offers a server, and time limits of the blocking helpers.
#include "mqtt5/transport.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "mqtt5/client.h"
#include "recorder.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"

namespace halvern::mqtt5::testing {
namespace {

using halvern::testing::FreeLoopbackPort;
using halvern::testing::PeerProcess;
using halvern::testing::TempDir;
using halvern::testing::TestCA;
using halvern::testing::WaitForPort;

// An I/O thread for the helpers to run on.
class IoThread {
 public:
  IoThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    work_.reset();
    thread_.join();
  }
  asio::any_io_executor Executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

TEST(TransportTest, ClientOffersAlpnAndTheServerName) {
  TempDir dir;
  TestCA ca(dir / "ca");
  auto cert = ca.Issue("s_server");
  const int port = FreeLoopbackPort();
  // -www keeps s_server from reading its standard input; -servername (a name that
  // does not match, so that the context with the ALPN list stays in use) makes it print the SNI. It
  // ends after two connections (the port probe and the client's), flushing what it printed.
  PeerProcess server(
      {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert.cert.string(),
       "-key", cert.key.string(), "-cert2", cert.cert.string(), "-key2", cert.key.string(), "-servername",
       "unused.invalid", "-alpn", "mqtt", "-www", "-naccept", "2"},
      dir / "s_server.log");
  ASSERT_TRUE(WaitForPort(port));

  Recorder recorder;
  auto options = TestOptions("tls://localhost:" + std::to_string(port), ca, "alpn");
  options.tls.alpn = {"mqtt", "x-other"};
  options.connectTimeout = std::chrono::seconds(1);
  auto client = Client::Start(options, recorder.Callbacks(), util::Context::Background());
  ASSERT_TRUE(client.has_value());
  // s_server speaks no MQTT: the attempt fails after the handshake.
  EXPECT_TRUE(recorder.WaitCount("connect error", 1));
  server.Wait();
  EXPECT_NE(server.Log().find("ALPN protocols advertised by the client: mqtt, x-other"), std::string::npos)
      << server.Log();
  EXPECT_NE(server.Log().find("Hostname in TLS extension: \"localhost\""), std::string::npos) << server.Log();
}

TEST(TransportTest, HelpersEndAtTheContextDeadline) {
  IoThread io;
  // A listener that never accepts: TCP connects (backlog), the TLS handshake gets no answer.
  asio::io_context listenerIo;
  asio::ip::tcp::acceptor acceptor(listenerIo, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();

  auto socket = DialTcp(io.Executor(), "127.0.0.1", port, Within(std::chrono::seconds(5)));
  ASSERT_TRUE(socket.has_value()) << socket.error().Text();
  auto tls =
      HandshakeTls(std::move(*socket), TlsSettings{}, "localhost", Within(std::chrono::milliseconds(200)));
  ASSERT_FALSE(tls.has_value());
  EXPECT_TRUE(tls.error().Is(util::ErrorKind::DeadlineExceeded)) << tls.error().Text();

  // Deadlines that pass while the handshake is being set up, before or as its wait begins.
  for (int micros = 0; micros < 2000; micros += 40) {
    auto next = DialTcp(io.Executor(), "127.0.0.1", port, Within(std::chrono::seconds(5)));
    ASSERT_TRUE(next.has_value()) << next.error().Text();
    auto ended = HandshakeTls(std::move(*next), TlsSettings{}, "localhost",
                              util::Context::Background().WithTimeout(std::chrono::microseconds(micros)));
    ASSERT_FALSE(ended.has_value());
    EXPECT_TRUE(ended.error().Is(util::ErrorKind::DeadlineExceeded)) << ended.error().Text();
  }

  auto cancelled = util::Context::Background().WithCancel();
  cancelled.Cancel();
  auto dial = DialTls(io.Executor(), "127.0.0.1", port, TlsSettings{}, cancelled);
  ASSERT_FALSE(dial.has_value());
  EXPECT_TRUE(dial.error().Is(util::ErrorKind::Cancelled)) << dial.error().Text();
}

TEST(TransportTest, KeepsAStricterMinimumVersionOfTheContext) {
  TempDir dir;
  TestCA ca(dir / "ca");
  auto cert = ca.Issue("s_server");
  const int port = FreeLoopbackPort();
  PeerProcess server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                      cert.cert.string(), "-key", cert.key.string(), "-tls1_2", "-www"},
                     dir / "s_server.log");
  ASSERT_TRUE(WaitForPort(port));
  IoThread io;
  // The server speaks TLS 1.2 at most: a context asking for 1.3 must not be lowered to 1.2.
  for (const auto& [min, wantOk] : std::vector<std::pair<int, bool>>{{0, true}, {TLS1_3_VERSION, false}}) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    context->load_verify_file(ca.CertPath().string());
    SSL_CTX_set_min_proto_version(context->native_handle(), min);
    auto tls = DialTls(io.Executor(), "127.0.0.1", static_cast<std::uint16_t>(port),
                       {.context = context, .serverName = "", .alpn = {}}, Within());
    EXPECT_EQ(tls.has_value(), wantOk) << min << ": " << (tls ? "" : tls.error().Text());
  }
}

TEST(TransportTest, StartNeedsAServerAndABackoff) {
  ClientOptions options;
  options.clientId = "c";
  options.backoff = [](int) { return std::chrono::milliseconds(0); };
  EXPECT_FALSE(Client::Start(options, {}, util::Context::Background()));
  options.server = {{"127.0.0.1", 1}, false};
  options.backoff = nullptr;
  EXPECT_FALSE(Client::Start(options, {}, util::Context::Background()));
}

TEST(TransportTest, ServerUrls) {
  struct Case {
    std::string url;
    std::string host;
    int port;  // 0: invalid
    bool tls;
  };
  const std::vector<Case> cases = {
      {"tls://broker.example:443", "broker.example", 443, true},
      {"mqtts://broker.example", "broker.example", 8883, true},
      {"mqtt://127.0.0.1:1883", "127.0.0.1", 1883, false},
      {"tls://[::1]:443", "::1", 443, true},
      {"tls://[::1]", "::1", 8883, true},
      {"tls://::1:443", "", 0, true},
      {"http://broker.example:80", "", 0, true},
      {"broker.example:443", "", 0, true},
      {"tls://:443", "", 0, true},
      {"tls://broker.example:0", "", 0, true},
      {"tls://broker.example:65536", "", 0, true},
      {"tls://broker.example:44x", "", 0, true},
      {"tls://broker.example:443/path", "", 0, true},
      {"tls://broker example:443", "", 0, true},
      {"tls://broker.example:", "", 0, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto parsed = ParseServerUrl(tc.url);
    if (tc.port == 0) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    EXPECT_EQ(parsed->host, tc.host);
    EXPECT_EQ(parsed->port, tc.port);
    EXPECT_EQ(parsed->tls, tc.tls);
  }
}

}  // namespace
}  // namespace halvern::mqtt5::testing
