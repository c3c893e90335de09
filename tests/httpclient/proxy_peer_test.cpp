#include <gtest/gtest.h>

#include <cstdlib>

#include "config/version.h"
#include "httpclient/client.h"
#include "support/fake_proxy.h"
#include "support/https_server.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace halvern::httpclient {
namespace {

using testing::HttpsServer;

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  void Set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class ProxyTest : public ::testing::Test {
 protected:
  ProxyTest() : ca_(dir_.Path() / "ca"), server_(ca_.Issue("server")) {
    server_.Raw().Get(
        "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    server_.Start();
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                             "ALL_PROXY", "all_proxy"}) {
      env_.Set(name, "");
    }
  }

  config::Config configWithCA() const {
    config::Config cfg;
    cfg.caCertificatePath = ca_.CertPath().string();
    return cfg;
  }
  std::string connectLine() const { return "CONNECT 127.0.0.1:" + std::to_string(server_.Port()); }

  ScopedEnv env_;
  testing::TempDir dir_;
  testing::TestCA ca_;
  HttpsServer server_;
};

TEST_F(ProxyTest, ConfiguredProxyWithBasicCredentials) {
  testing::Tinyproxy proxy(dir_.Path() / "proxy",
                           std::make_pair(std::string("broker"), std::string("s3cret")));
  env_.Set("NO_PROXY", "*");  // the configured proxy ignores the environment

  config::Config cfg = configWithCA();
  cfg.httpProxy = config::HTTPProxy{"127.0.0.1", proxy.Port(), "broker", "s3cret"};
  auto response = Client::New(cfg).Do(Request{.url = server_.Url("/")});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->body, "hello");
  EXPECT_NE(proxy.Log().find(connectLine()), std::string::npos) << proxy.Log();

  cfg.httpProxy->password = "wrong";
  int before = server_.Requests();
  auto refused = Client::New(cfg).Do(Request{.url = server_.Url("/")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(server_.Requests(), before);
  // The proxy's refusal names the proxy, never its password, and cannot pass for the service's.
  // tinyproxy answers wrong credentials with 401 (and missing ones with 407).
  const std::string proxyURL = "http://broker:xxxxx@127.0.0.1:" + std::to_string(proxy.Port());
  EXPECT_NE(refused.error().Text().find("proxy " + proxyURL +
                                        " answered 401 to CONNECT (the proxy wants other "
                                        "credentials)"),
            std::string::npos)
      << refused.error().Text();
  EXPECT_EQ(refused.error().Text().find("wrong"), std::string::npos);
}

// A proxy that answers 401, or is not there at all: the error says it was the proxy.
TEST_F(ProxyTest, ProxyFailuresNameTheProxy) {
  testing::FakeProxy unauthorised("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
  config::Config cfg = configWithCA();
  cfg.httpProxy = config::HTTPProxy{"127.0.0.1", unauthorised.Port(), "", ""};
  auto failed = Client::New(cfg).Do(Request{.url = server_.Url("/")});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("proxy " + unauthorised.Url() + " answered 401 to CONNECT"),
            std::string::npos)
      << failed.error().Text();

  cfg.httpProxy->port = 9;  // discard: nothing listens there
  failed = Client::New(cfg).Do(Request{.url = server_.Url("/")});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().ends_with("(through proxy http://127.0.0.1:9)")) << failed.error().Text();
}

TEST_F(ProxyTest, EnvironmentProxyServesRemoteHostsOnly) {
  // A remote destination goes through the proxy of HTTPS_PROXY (given without a scheme). This one
  // refuses the tunnel; its request shows that the client asked for one, and with which agent.
  halvern::testing::FakeProxy proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  env_.Set("HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.Port()));
  Client client = Client::New(configWithCA());
  EXPECT_FALSE(client.Do(Request{.url = "https://svc.example:8443/"}));
  const std::string head = proxy.Request();
  EXPECT_TRUE(head.starts_with("CONNECT svc.example:8443 HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: halvern-broker/" + config::BrokerVersion() + "\r\n"),
            std::string::npos)
      << head;

  // Loopback destinations are reached directly although NO_PROXY does not list them: a dead proxy
  // stays unused.
  env_.Set("HTTPS_PROXY", "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()));
  env_.Set("NO_PROXY", "other.example");
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto direct = client.Do(Request{.url = "https://" + host + ":" + std::to_string(server_.Port()) + "/"});
    ASSERT_TRUE(direct) << host << ": " << direct.error().Text();
    EXPECT_EQ(direct->body, "hello");
  }
}

// The environment's proxy is chosen for each address of an exchange: a redirect from a loopback
// address (always direct) to a remote name goes through the proxy.
TEST_F(ProxyTest, EnvironmentProxyIsChosenPerRedirectHop) {
  server_.Raw().Get("/away", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://svc.example:8443/there");
  });
  halvern::testing::FakeProxy proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  env_.Set("https_proxy", proxy.Url());
  const int before = server_.Requests();

  EXPECT_FALSE(Client::New(configWithCA()).Do(Request{.url = server_.Url("/away")}));
  EXPECT_EQ(server_.Requests(), before + 1) << "the first address goes direct";
  const std::string head = proxy.Request();
  EXPECT_TRUE(head.starts_with("CONNECT svc.example:8443 HTTP/1.1\r\n")) << head;
}

}  // namespace
}  // namespace halvern::httpclient
