#include "mqtt/proxy_tunnel.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "config/version.h"
#include "io_thread.h"
#include "support/fake_proxy.h"
#include "support/peer_process.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace halvern::mqtt {
namespace {

using halvern::testing::FakeProxy;
using halvern::testing::FreeLoopbackPort;
using halvern::testing::PeerProcess;
using halvern::testing::TempDir;
using halvern::testing::TestCA;
using halvern::testing::Tinyproxy;
using halvern::testing::WaitForPort;
using testing::IoThread;
using namespace std::chrono_literals;

ProxyURL proxyURL(const std::string& text) {
  auto url = httpclient::ParseProxyURL(text);
  EXPECT_TRUE(url) << url.error().Text();
  return *url;
}

class ProxyTunnelTest : public ::testing::Test {
 protected:
  ProxyTunnelTest() : ca_(dir_.Path() / "ca") {}

  mqtt5::TlsSettings trustingTestCA() {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    context->load_verify_file(ca_.CertPath().string());
    return {.context = context, .serverName = "", .alpn = {"mqtt"}};
  }

  // openssl s_server with a certificate of the test CA, selecting ALPN "mqtt" and logging the
  // client's TLS extensions; returns its port. -www keeps it serving without a terminal.
  int startTlsServer() {
    const auto issued = ca_.Issue("server");
    const int port = FreeLoopbackPort();
    server_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"stdbuf", "-o0", "openssl", "s_server", "-accept",
                                 "127.0.0.1:" + std::to_string(port), "-cert", issued.cert.string(), "-key",
                                 issued.key.string(), "-alpn", "mqtt", "-www", "-tlsextdebug"},
        dir_ / "s_server.log");
    EXPECT_TRUE(WaitForPort(port));
    return port;
  }

  util::Result<std::unique_ptr<mqtt5::TlsStream>> dial(
      const ProxyURL& proxy, const std::string& target, std::chrono::milliseconds limit = 10s,
      const util::Context& ctx = util::Context::Background(),
      const std::optional<mqtt5::TlsSettings>& tls = std::nullopt) {
    auto address = util::ParseHostPort(target);
    EXPECT_TRUE(address) << address.error().Text();
    return DialMQTTViaProxy(io_.Executor(), ctx, proxy, address.value_or(util::HostPort{}),
                            tls.value_or(trustingTestCA()), limit);
  }

  TempDir dir_;
  TestCA ca_;
  IoThread io_;
  std::unique_ptr<PeerProcess> server_;
};

TEST_F(ProxyTunnelTest, RunsTlsThroughTinyproxyWithAlpnAndServerName) {
  const int port = startTlsServer();
  Tinyproxy proxy(dir_ / "tinyproxy");
  auto stream = dial(proxyURL(proxy.Url()), "localhost:" + std::to_string(port));
  ASSERT_TRUE(stream) << stream.error().Text();

  const unsigned char* alpn = nullptr;
  unsigned alpnLen = 0;
  SSL_get0_alpn_selected((*stream)->NativeHandle(), &alpn, &alpnLen);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpn), alpnLen), "mqtt");
  EXPECT_TRUE(server_->WaitForLog("ALPN protocols advertised by the client: mqtt")) << server_->Log();
  // The server name extension carrying "localhost".
  EXPECT_TRUE(server_->WaitForLog("00 0c 00 00 09 6c 6f 63-61 6c 68 6f 73 74")) << server_->Log();
}

TEST_F(ProxyTunnelTest, SendsBasicCredentialsOnlyWithUserInformation) {
  const int port = startTlsServer();
  Tinyproxy proxy(dir_ / "tinyproxy", std::pair<std::string, std::string>{"agent", "s3cret"});
  const std::string target = "localhost:" + std::to_string(port);

  auto withCredentials =
      dial(proxyURL("http://agent:s3cret@127.0.0.1:" + std::to_string(proxy.Port())), target);
  EXPECT_TRUE(withCredentials) << withCredentials.error().Text();

  auto without = dial(proxyURL(proxy.Url()), target);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().Text(),
            "proxy CONNECT to " + target + " failed: 407 Proxy Authentication Required");
}

TEST_F(ProxyTunnelTest, WritesTheConnectRequest) {
  struct Case {
    std::string proxy;
    std::string authorization;  // empty: no header
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:{}", ""},
           {"http://us%40r:p%3Ass@127.0.0.1:{}", "Proxy-Authorization: Basic dXNAcjpwOnNz\r\n"},
           {"http://agent@127.0.0.1:{}", "Proxy-Authorization: Basic YWdlbnQ6\r\n"},
       }) {
    FakeProxy fake("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    const std::string proxy = fmt::format(fmt::runtime(c.proxy), fake.Port());
    auto result = dial(proxyURL(proxy), "iot.example.com:443");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(),
              "proxy CONNECT to iot.example.com:443 failed: 407 Proxy Authentication Required");
    EXPECT_EQ(
        fake.Request(),
        "CONNECT iot.example.com:443 HTTP/1.1\r\nHost: iot.example.com:443\r\nUser-Agent: halvern-broker/" +
            config::BrokerVersion() + "\r\n" + c.authorization + "\r\n");
    EXPECT_TRUE(fake.WaitForClientClose());
  }
}

TEST_F(ProxyTunnelTest, RefusesBytesBehindTheResponseHead) {
  FakeProxy fake("HTTP/1.1 200 Connection established\r\n\r\n\x16\x03\x01");
  auto result = dial(proxyURL(fake.Url()), "iot.example.com:443");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "proxy sent unexpected data before tunnel to iot.example.com:443 was established");
  EXPECT_TRUE(fake.WaitForClientClose());
}

TEST_F(ProxyTunnelTest, AcceptsHeadLinesEndingInABareLineFeed) {
  struct Case {
    std::string answer;
    std::string want;  // the error, or its beginning when it ends in ": "
  };
  for (const Case& c : std::vector<Case>{
           {"HTTP/1.1 407 Proxy Authentication Required\nContent-Length: 0\n\n",
            "proxy CONNECT to iot.example.com:443 failed: 407 Proxy Authentication Required"},
           {"HTTP/1.1 403 Forbidden\r\nVia: 1.1 corp\n\r\n",
            "proxy CONNECT to iot.example.com:443 failed: 403 Forbidden"},
           {"HTTP/1.0 200 Connection established\n\n\x16\x03\x01",
            "proxy sent unexpected data before tunnel to iot.example.com:443 was established"},
           // The head is complete: the handshake starts, and waits in vain for the server's hello.
           {"HTTP/1.1 200 Connection established\n\n",
            "TLS handshake through proxy to iot.example.com:443: "},
       }) {
    FakeProxy fake(c.answer);
    // A read that waits for CRLF CRLF would end in "read CONNECT response from proxy: context
    // deadline exceeded" instead.
    auto result = dial(proxyURL(fake.Url()), "iot.example.com:443", 2s);
    ASSERT_FALSE(result);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(result.error().Text().starts_with(c.want)) << result.error().Text();
    } else {
      EXPECT_EQ(result.error().Text(), c.want);
    }
    EXPECT_TRUE(fake.WaitForClientClose());
  }
}

TEST_F(ProxyTunnelTest, RefusesAResponseThatIsNotHttp) {
  FakeProxy fake("SSH-2.0-OpenSSH_9.2\r\n\r\n");
  auto result = dial(proxyURL(fake.Url()), "iot.example.com:443");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "read CONNECT response from proxy: malformed HTTP response \"SSH-2.0-OpenSSH_9.2\"");
}

TEST_F(ProxyTunnelTest, GivesUpWhenTheProxyNeverAnswers) {
  {
    FakeProxy silent(std::nullopt);
    auto result = dial(proxyURL(silent.Url()), "iot.example.com:443", 200ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "read CONNECT response from proxy: context deadline exceeded");
    EXPECT_TRUE(silent.WaitForClientClose());
  }
  {
    // The caller's deadline comes before the time limit.
    FakeProxy silent(std::nullopt);
    auto ctx = util::Context::Background().WithTimeout(200ms);
    auto result = dial(proxyURL(silent.Url()), "iot.example.com:443", 60s, ctx);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "read CONNECT response from proxy: context deadline exceeded");
  }
}

TEST_F(ProxyTunnelTest, ReportsDialAndHandshakeFailures) {
  const int closedPort = FreeLoopbackPort();
  auto refused = dial(proxyURL("http://127.0.0.1:" + std::to_string(closedPort)), "iot.example.com:443");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("dial proxy 127.0.0.1:" + std::to_string(closedPort) + ": "))
      << refused.error().Text();

  // A tunnel to a server whose certificate names another host.
  const int port = startTlsServer();
  Tinyproxy proxy(dir_ / "tinyproxy");
  const std::string target = "127.0.0.1:" + std::to_string(port);
  auto settings = trustingTestCA();
  settings.serverName = "mqtt.example.com";
  auto mismatch = dial(proxyURL(proxy.Url()), target, 10s, util::Context::Background(), settings);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().Text().starts_with("TLS handshake through proxy to " + target + ": "))
      << mismatch.error().Text();
}

}  // namespace
}  // namespace halvern::mqtt
