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
  struct Bad {
    std::string text, error;
  };
  for (const Bad& c : std::vector<Bad>{
           {"http://:3128", "missing host"},
           {"http://proxy:port", R"(invalid port ":port" after host)"},
           {"http://fd00::1", R"(invalid host "fd00::1")"},
           {"http://[fd00::1", "missing ']' in host"},
           {"http://a\nb", "invalid control character in URL"},
           {"1http://proxy", "invalid scheme"},
           {"http://u%zz:p@proxy", "invalid URL escape in user information"},
           // Refused when parsed rather than when dialled.
           {"http://proxy:99999", R"(invalid port ":99999" after host)"},
           // Refused as libcurl refuses them for a transfer.
           {"http://pro xy:3128", R"(invalid host "pro xy:3128")"},
           {"http://u@ser:p@ss@proxy", "invalid user information"},
       }) {
    auto url = ParseProxyURL(c.text);
    ASSERT_FALSE(url) << c.text;
    EXPECT_EQ(url.error().Text(), c.error) << c.text;
  }
  auto secret = ParseProxyURL("http://user:s3cret@proxy:bad");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().Text().find("s3cret"), std::string::npos) << secret.error().Text();
}

// The address as written, in libcurl's reading: scheme in lower case, user information decoded,
// host and port in their plain form.
TEST(ProxyURL, ReadsAddressesAsLibcurlDoes) {
  struct Case {
    std::string text, string;
    std::optional<std::string> username;
    std::string password;
  };
  for (const Case& c : std::vector<Case>{
           {"HTTP://Proxy.corp:3128/path?q#f", "http://Proxy.corp:3128", std::nullopt, ""},
           {"http://u%41:p%3a%0a@proxy", "http://uA:p%3A%0A@proxy", "uA", "p:\n"},
           {"http://user@proxy", "http://user:@proxy", "user", ""},
           {"http://@proxy", "http://:@proxy", "", ""},
           {"http://proxy:", "http://proxy", std::nullopt, ""},
           {"http://proxy:08080", "http://proxy:8080", std::nullopt, ""},
           {"http://[FD00:0::1]:3128", "http://[fd00::1]:3128", std::nullopt, ""},
           {"http://[fe80::1%25eth0]:3128", "http://[fe80::1%25eth0]:3128", std::nullopt, ""},
           {"http://10.1:3128", "http://10.0.0.1:3128", std::nullopt, ""},
           {"socks5://proxy:1080", "socks5://proxy:1080", std::nullopt, ""},
       }) {
    auto url = ParseProxyURL(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error().Text();
    EXPECT_EQ(url->String(), c.string) << c.text;
    EXPECT_EQ(url->username, c.username) << c.text;
    EXPECT_EQ(url->password, c.password) << c.text;
  }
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
