#include <gtest/gtest.h>

#include <cstdlib>

#include "httpclient/client.h"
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
  ProxyTest() : ca_(dir_.path() / "ca"), server_(ca_.Issue("server")) {
    server_.raw().Get(
        "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    server_.Start();
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                             "ALL_PROXY", "all_proxy"}) {
      env_.Set(name, "");
    }
  }

  config::Config configWithCA() const {
    config::Config cfg;
    cfg.CACertificatePath = ca_.CertPath().string();
    return cfg;
  }
  std::string connectLine() const { return "CONNECT 127.0.0.1:" + std::to_string(server_.port()); }

  ScopedEnv env_;
  testing::TempDir dir_;
  testing::TestCA ca_;
  HttpsServer server_;
};

TEST_F(ProxyTest, ConfiguredProxyWithBasicCredentials) {
  testing::Tinyproxy proxy(dir_.path() / "proxy",
                           std::make_pair(std::string("broker"), std::string("s3cret")));
  env_.Set("NO_PROXY", "*");  // the configured proxy ignores the environment

  config::Config cfg = configWithCA();
  cfg.HTTPProxy = config::HTTPProxy{"127.0.0.1", proxy.port(), "broker", "s3cret"};
  auto response = Client::New(cfg).Do(Request{.URL = server_.url("/")});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->Body, "hello");
  EXPECT_NE(proxy.Log().find(connectLine()), std::string::npos) << proxy.Log();

  cfg.HTTPProxy->Password = "wrong";
  int before = server_.requests();
  EXPECT_FALSE(Client::New(cfg).Do(Request{.URL = server_.url("/")}));
  EXPECT_EQ(server_.requests(), before);
}

TEST_F(ProxyTest, EnvironmentProxyAndNoProxy) {
  testing::Tinyproxy proxy(dir_.path() / "proxy");
  env_.Set("https_proxy", proxy.url());
  Client client = Client::New(configWithCA());

  auto viaProxy = client.Do(Request{.URL = server_.url("/")});
  ASSERT_TRUE(viaProxy) << viaProxy.error().Text();
  EXPECT_EQ(viaProxy->Body, "hello");
  ASSERT_NE(proxy.Log().find(connectLine()), std::string::npos) << proxy.Log();
  std::size_t connects = 0;
  for (std::size_t at = 0; (at = proxy.Log().find("CONNECT ", at)) != std::string::npos; ++at) ++connects;

  env_.Set("NO_PROXY", "localhost, 127.0.0.1");
  client.CloseIdleConnections();
  auto direct = client.Do(Request{.URL = server_.url("/")});
  ASSERT_TRUE(direct) << direct.error().Text();
  std::size_t after = 0;
  for (std::size_t at = 0; (at = proxy.Log().find("CONNECT ", at)) != std::string::npos; ++at) ++after;
  EXPECT_EQ(after, connects) << "NO_PROXY bypasses the proxy";

  // Upper case, without a scheme.
  env_.Set("NO_PROXY", "");
  env_.Set("https_proxy", "");
  env_.Set("HTTPS_PROXY", "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()));
  EXPECT_FALSE(client.Do(Request{.URL = server_.url("/")})) << "a dead proxy from HTTPS_PROXY is used";
}

// The environment's proxy is chosen for each address of an exchange: a redirect from an address
// that NO_PROXY lists to one that it does not goes through the proxy.
TEST_F(ProxyTest, EnvironmentProxyIsChosenPerRedirectHop) {
  HttpsServer other(ca_.Issue("other"));
  other.raw().Get(
      "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("there", "text/plain"); });
  other.Start();
  server_.raw().Get(
      "/away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other.url("/")); });
  testing::Tinyproxy proxy(dir_.path() / "proxy");
  env_.Set("https_proxy", proxy.url());
  env_.Set("NO_PROXY", "127.0.0.1:" + std::to_string(server_.port()));

  auto response = Client::New(configWithCA()).Do(Request{.URL = server_.url("/away")});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->Body, "there");
  EXPECT_EQ(proxy.Log().find(connectLine()), std::string::npos) << "the first address goes direct";
  EXPECT_NE(proxy.Log().find("CONNECT 127.0.0.1:" + std::to_string(other.port())), std::string::npos)
      << proxy.Log();
}

}  // namespace
}  // namespace halvern::httpclient
