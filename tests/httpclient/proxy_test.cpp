#include <gtest/gtest.h>

#include <map>

#include "httpclient/proxy_env.h"
#include "httpclient/proxy_url.h"

namespace halvern::httpclient {
namespace {

TEST(BuildProxyURL, HostPortAndUserInformation) {
  struct Case {
    config::HTTPProxy in;
    std::string want;
  };
  const Case cases[] = {
      {{"proxy.corp", 3128, "user", "secret"}, "http://user:secret@proxy.corp:3128"},
      {{"proxy.corp", 0, "", ""}, "http://proxy.corp"},
      {{"proxy.corp", 8080, "user", ""}, "http://user:@proxy.corp:8080"},
      {{"10.0.0.1", 80, "d\\u s", "p@ss:w/rd"}, "http://d%5Cu%20s:p%40ss%3Aw%2Frd@10.0.0.1:80"},
      {{"fd00::1", 3128, "", ""}, "http://[fd00::1]:3128"},
      {{"[fd00::1]", 3128, "", ""}, "http://[fd00::1]:3128"},
      {{"fd00::1", 0, "", ""}, "http://[fd00::1]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildProxyURL(c.in).String(), c.want);
  }
  EXPECT_EQ(BuildProxyURL({"proxy.corp", 3128, "user", "secret"}).Redacted(),
            "http://user:xxxxx@proxy.corp:3128");
}

config::EnvLookup envOf(const std::map<std::string, std::string>& vars) {
  return [vars](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(ProxyFromEnvironment, PicksTheVariableOfTheScheme) {
  auto env =
      envOf({{"HTTPS_PROXY", "upper:3128"}, {"https_proxy", "http://lower:1"}, {"http_proxy", "plain:80"}});
  EXPECT_EQ(ProxyFromEnvironment("https", "svc.example", 443, env), "http://upper:3128");
  EXPECT_EQ(ProxyFromEnvironment("https", "svc.example", 443, envOf({{"https_proxy", "http://lower:1"}})),
            "http://lower:1");
  EXPECT_EQ(ProxyFromEnvironment("http", "svc.example", 80, env), "http://plain:80");
  // HTTP_PROXY never applies to https, and is ignored under CGI.
  EXPECT_EQ(ProxyFromEnvironment("https", "svc.example", 443, envOf({{"HTTP_PROXY", "p:1"}})), std::nullopt);
  EXPECT_EQ(
      ProxyFromEnvironment("http", "svc", 80, envOf({{"HTTP_PROXY", "p:1"}, {"REQUEST_METHOD", "GET"}})),
      std::nullopt);
  EXPECT_EQ(ProxyFromEnvironment("https", "svc.example", 443, envOf({})), std::nullopt);
}

TEST(ProxyFromEnvironment, LoopbackDestinationsAreAlwaysDirect) {
  const auto env = envOf({{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "other.example"}});
  for (std::string host : {"localhost", "LocalHost", "localhost.", "api.localhost", "127.0.0.1",
                           "127.255.0.9", "::1", "[::1]", "::ffff:127.0.0.1"}) {
    EXPECT_EQ(ProxyFromEnvironment("https", host, 443, env), std::nullopt) << host;
  }
  for (std::string host : {"localhost.example", "notlocalhost", "128.0.0.1", "::2", "[fd00::1]"}) {
    EXPECT_EQ(ProxyFromEnvironment("https", host, 443, env), "http://p:1") << host;
  }
}

TEST(ProxyURL, SplitsItsAddress) {
  struct Case {
    std::string text, hostname, port;
    std::uint16_t dialPort;
  };
  for (const Case& c : std::vector<Case>{
           {"http://proxy.corp:3128", "proxy.corp", "3128", 3128},
           {"proxy.corp", "proxy.corp", "", 80},
           {"http://u:p@[fd00::1]:8080/", "fd00::1", "8080", 8080},
           {"http://[fd00::1]", "fd00::1", "", 80},
       }) {
    auto url = ParseProxyURL(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error().Text();
    EXPECT_EQ(url->Hostname(), c.hostname) << c.text;
    EXPECT_EQ(url->Port(), c.port) << c.text;
    auto address = url->Address();
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(*address, (util::HostPort{c.hostname, c.dialPort})) << c.text;
  }
  for (std::string bad : {"http://:3128", "http://proxy:port", "http://fd00::1", "http://[fd00::1",
                          "http://a\nb", "1http://proxy"}) {
    EXPECT_FALSE(ParseProxyURL(bad)) << bad;
  }
  auto secret = ParseProxyURL("http://user:s3cret@proxy:bad");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().Text().find("s3cret"), std::string::npos) << secret.error().Text();
}

TEST(ProxyFromEnvironment, NoProxyInEitherCase) {
  EXPECT_EQ(ProxyFromEnvironment("https", "svc.example", 443,
                                 envOf({{"HTTPS_PROXY", "p:1"}, {"no_proxy", "example"}})),
            std::nullopt);
  EXPECT_EQ(ProxyFromEnvironment("https", "a.svc.example", 443,
                                 envOf({{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "svc.example"}})),
            std::nullopt);
}

TEST(BypassesProxy, Entries) {
  struct Case {
    std::string noProxy, host;
    int port;
    bool want;
  };
  const Case cases[] = {
      {"*", "anything", 443, true},
      {"", "svc.example", 443, false},
      {"svc.example", "svc.example", 443, true},
      {"svc.example", "a.svc.example", 443, true},
      {"svc.example", "notsvc.example", 443, false},
      {".svc.example", "svc.example", 443, false},
      {".svc.example", "a.svc.example", 443, true},
      {"*.svc.example", "a.svc.example", 443, true},
      {" other , SVC.example ", "svc.EXAMPLE", 443, true},
      {"svc.example:8443", "svc.example", 443, false},
      {"svc.example:8443", "svc.example", 8443, true},
      {"127.0.0.1", "127.0.0.1", 9000, true},
      {"127.0.0.1", "127.0.0.2", 9000, false},
      {"10.0.0.0/8", "10.20.30.40", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"10.0.0.0/8", "ten.example", 443, false},
      {"::1", "[::1]", 443, true},
      {"[::1]:443", "::1", 443, true},
      {"fd00::/8", "fd12::1", 443, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BypassesProxy(c.noProxy, c.host, c.port), c.want)
        << c.noProxy << " / " << c.host << ":" << c.port;
  }
}

}  // namespace
}  // namespace halvern::httpclient
