#include "httpclient/redirect.h"

#include <gtest/gtest.h>

namespace halvern::httpclient {
namespace {

constexpr const char* kFirst = "https://api.example:443/v1/bootstrap";

TEST(NextHop, OriginDecidesWhatGoesAlong) {
  struct Case {
    const char* method;
    long status;
    const char* location;
    bool followed;
    const char* wantMethod;
    const char* wantURL;
    bool wantHeaders;
    bool wantBody;
  };
  const Case cases[] = {
      // Same origin, the default port written or not, the host in another letter case.
      {"POST", 307, "/v2/bootstrap", true, "POST", "https://api.example:443/v2/bootstrap", true, true},
      {"POST", 308, "https://API.example/v2", true, "POST", "https://API.example/v2", true, true},
      {"POST", 303, "other?x=1", true, "GET", "https://api.example:443/v1/other?x=1", true, false},
      {"PUT", 301, "/p", true, "GET", "https://api.example:443/p", true, false},
      {"HEAD", 302, "/h", true, "HEAD", "https://api.example:443/h", true, false},
      // Another host, port or scheme: nothing of the caller's, and only as a GET or HEAD.
      {"POST", 307, "https://evil.example/v1/bootstrap", false, "", "", false, false},
      {"PUT", 308, "https://api.example:8443/v1", false, "", "", false, false},
      {"POST", 302, "https://evil.example/x", true, "GET", "https://evil.example/x", false, false},
      {"GET", 301, "http://api.example/v1", true, "GET", "http://api.example/v1", false, false},
      {"GET", 302, "//cdn.example/s.sh", true, "GET", "https://cdn.example/s.sh", false, false},
      // Not redirects.
      {"GET", 300, "/a", false, "", "", false, false},
      {"GET", 304, "/a", false, "", "", false, false},
      {"GET", 302, "", false, "", "", false, false},
      {"GET", 200, "/a", false, "", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status) + " " + c.location);
    auto next = NextHop(Hop{.method = c.method, .url = kFirst}, kFirst, c.status, c.location);
    ASSERT_TRUE(next) << next.error().Text();
    ASSERT_EQ(next->has_value(), c.followed);
    if (!c.followed) continue;
    EXPECT_EQ((*next)->method, c.wantMethod);
    EXPECT_EQ((*next)->url, c.wantURL);
    EXPECT_EQ((*next)->carriesHeaders, c.wantHeaders);
    EXPECT_EQ((*next)->carriesBody, c.wantBody);
  }
}

TEST(NextHop, WhatWasDroppedStaysDropped) {
  // Away and back: the caller's headers do not return with the origin.
  auto away = NextHop(Hop{.method = "GET", .url = kFirst}, kFirst, 302, "https://cdn.example/x");
  ASSERT_TRUE(away && *away);
  auto back = NextHop(**away, kFirst, 302, "https://api.example/v1/y");
  ASSERT_TRUE(back && *back);
  EXPECT_FALSE((*back)->carriesHeaders);
  EXPECT_FALSE((*back)->carriesBody);

  EXPECT_FALSE(NextHop(Hop{.method = "GET", .url = kFirst}, kFirst, 302, "https://[bad"));
}

}  // namespace
}  // namespace halvern::httpclient
