#include "mqtt/env_proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace halvern::mqtt {
namespace {

util::HostPort target(const std::string& text) {
  auto parsed = util::ParseHostPort(text);
  EXPECT_TRUE(parsed) << parsed.error().Text();
  return parsed.value_or(util::HostPort{});
}

config::EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(EnvironmentProxyTest, ResolvesHttpsProxyVariables) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string target;
    std::string wantHost;  // empty: direct connection
  };
  for (const Case& c : std::vector<Case>{
           {{}, "iot.example.com:443", ""},
           {{{"HTTPS_PROXY", "http://proxy.corp:3128"}}, "iot.example.com:443", "proxy.corp:3128"},
           {{{"https_proxy", "proxy.corp"}}, "iot.example.com:443", "proxy.corp:80"},
           {{{"HTTPS_PROXY", "10.0.0.1:8080"}}, "iot.example.com:443", "10.0.0.1:8080"},
           {{{"HTTPS_PROXY", "http://[fd00::1]"}}, "iot.example.com:443", "[fd00::1]:80"},
           {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}},
            "x.example:443",
            "upper:1"},
           {{{"HTTP_PROXY", "http://plain:1"}}, "iot.example.com:443", ""},
           {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "iot.example.com:443", ""},
           {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "other.org, *"}}, "iot.example.com:443", ""},
           {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.org"}}, "iot.example.com:443", "p:1"},
           {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "iot.example.com:443"}}, "iot.example.com:443", ""},
           {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "10.1.2.3:443", ""},
           // Loopback destinations are reached directly, listed in NO_PROXY or not.
           {{{"HTTPS_PROXY", "http://p:1"}}, "localhost:8883", ""},
           {{{"HTTPS_PROXY", "http://p:1"}}, "broker.LOCALHOST:8883", ""},
           {{{"HTTPS_PROXY", "http://p:1"}}, "127.8.9.10:8883", ""},
           {{{"HTTPS_PROXY", "http://p:1"}}, "[::1]:8883", ""},
           {{{"HTTPS_PROXY", "http://p:1"}}, "[::ffff:127.0.0.1]:8883", ""},
           {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.org"}}, "localhost:8883", ""},
           {{{"HTTPS_PROXY", "http://p:1"}}, "localhost.example.com:8883", "p:1"},
           {{{"HTTPS_PROXY", "http://p:1"}}, "128.0.0.1:8883", "p:1"},
           {{{"HTTPS_PROXY", "http://p:1"}}, "[::2]:8883", "p:1"},
       }) {
    auto got = EnvironmentProxyURL(target(c.target), envOf(c.env));
    ASSERT_TRUE(got) << c.target << ": " << got.error().Text();
    if (c.wantHost.empty()) {
      EXPECT_FALSE(got->has_value()) << c.target << " via " << (*got)->host;
    } else {
      ASSERT_TRUE(got->has_value()) << c.target << " via " << c.wantHost;
      EXPECT_EQ((*got)->scheme, "http");
      EXPECT_EQ((*got)->host, c.wantHost);
    }
  }
}

TEST(EnvironmentProxyTest, KeepsUserInformation) {
  auto got = EnvironmentProxyURL(target("iot.example.com:443"),
                                 envOf({{"HTTPS_PROXY", "http://us%40r:p%3Ass@proxy:3128"}}));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->username, "us@r");
  EXPECT_EQ((*got)->password, "p:ss");
}

TEST(EnvironmentProxyTest, RefusesProxiesThatAreNotPlainHttp) {
  for (auto [value, host, scheme] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"https://secure.proxy:443", "secure.proxy:443", "https"},
           {"socks5://sock:1080", "sock:1080", "socks5"},
       }) {
    auto got = EnvironmentProxyURL(target("iot.example.com:443"), envOf({{"HTTPS_PROXY", value}}));
    ASSERT_FALSE(got) << value;
    EXPECT_EQ(got.error().Text(), "proxy " + host + " from environment uses scheme \"" + scheme +
                                      "\": the MQTT connection supports only plain http:// CONNECT proxies");
  }
}

TEST(EnvironmentProxyTest, ReportsAnAddressThatDoesNotParseWithoutItsPassword) {
  auto got = EnvironmentProxyURL(target("iot.example.com:443"),
                                 envOf({{"HTTPS_PROXY", "http://u:secret@proxy:port"}}));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("resolve proxy from environment for iot.example.com:443: "))
      << got.error().Text();
  EXPECT_EQ(got.error().Text().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace halvern::mqtt
