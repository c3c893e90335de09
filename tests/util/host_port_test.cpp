/*
 * Checks how address text is split into host and port, joined again and turned into a numeric
 * destination. Splitting looks at the shape only, so an empty port passes there, while parsing
 * also demands a usable host name and a port from 1 to 65535.
 */
#include "util/host_port.h"

#include <gtest/gtest.h>

namespace halvern::util {
namespace {

TEST(HostPortTest, SplitsAndJoins) {
  struct Case {
    std::string address, host, port;  // host empty: does not split
  };
  for (const Case& c : std::vector<Case>{
           {"example.com:443", "example.com", "443"},
           {"[2001:db8::1]:8883", "2001:db8::1", "8883"},
           {"example.com:", "example.com", ""},
           {"example.com", "", ""},
           {"2001:db8::1", "", ""},
           {"[2001:db8::1]", "", ""},
           {"[2001:db8::1]x:1", "", ""},
           {"[a[b]:1", "", ""},
       }) {
    auto split = SplitHostPort(c.address);
    EXPECT_EQ(split.has_value(), !c.host.empty()) << c.address;
    if (split) {
      EXPECT_EQ(*split, std::pair(c.host, c.port)) << c.address;
    }
  }
  using Parts = std::pair<std::string, std::string>;
  // A missing port is fine here and comes back empty; a bare IPv6 address is taken whole, where
  // SplitHostPort above refuses it.
  EXPECT_EQ(SplitHostOptionalPort("[fd00::1]"), Parts("fd00::1", ""));
  EXPECT_EQ(SplitHostOptionalPort("fd00::1"), Parts("fd00::1", ""));
  EXPECT_EQ(SplitHostOptionalPort("proxy:3128"), Parts("proxy", "3128"));
  EXPECT_EQ(JoinHostPort("fd00::1", "80"), "[fd00::1]:80");
  EXPECT_EQ((HostPort{"example.com", 443}).String(), "example.com:443");
}

TEST(HostPortTest, ParsesOnlyUsableDestinations) {
  EXPECT_EQ(ParseHostPort("example.com:443"), (HostPort{"example.com", 443}));
  EXPECT_EQ(ParseHostPort("[::1]:65535"), (HostPort{"::1", 65535}));
  for (std::string bad : {":443", "example.com:0", "example.com:65536", "example.com:+1", "example.com: 1",
                          "example.com:44x", "host name:1", "a\nb:1", "::1:443", "[::1]"}) {
    EXPECT_FALSE(ParseHostPort(bad)) << bad;
  }
  // The newline shows up in the message as the four characters \x0a, so the error text stays on
  // one line.
  auto error = ParseHostPort("a\nb:1");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().Text(), "address \"a\\x0ab:1\": invalid character \"\\x0a\" in host name");
}

}  // namespace
}  // namespace halvern::util
