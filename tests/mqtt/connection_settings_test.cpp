/*
 * Checks the parts from which an MQTT connection is set up, with no server involved: server URL,
 * custom authorizer user name, random tokens, retry delays, TLS settings and time limits. Tables
 * of inputs and expected results cover the functions with many cases. The final test calls a
 * ManagedClient that holds no connection and checks what it answers in that state.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <regex>

#include "mqtt/create_client.h"
#include "mqtt/custom_auth.h"
#include "mqtt/managed_client.h"
#include "mqtt/reconnect_backoff.h"
#include "mqtt/server_url.h"
#include "mqtt/tls_settings.h"
#include "util/base64.h"

namespace halvern::mqtt {
namespace {

TEST(ServerURLTest, AddsDefaultPortAndScheme) {
  struct Case {
    std::string endpoint;
    bool dialer;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"abc.iot.example.com", false, "tls://abc.iot.example.com:443"},
           {"abc.iot.example.com:8883", false, "tls://abc.iot.example.com:8883"},
           {"2001:db8::1", false, "tls://[2001:db8::1]:443"},
           {"[2001:db8::1]:8883", false, "tls://[2001:db8::1]:8883"},
           {"abc.iot.example.com", true, "mqtt://abc.iot.example.com:443"},
       }) {
    auto url = ServerURL(c.endpoint, c.dialer);
    ASSERT_TRUE(url) << c.endpoint << ": " << url.error().Text();
    EXPECT_EQ(url->URL(), c.want);
    EXPECT_EQ(url->tls, !c.dialer);
  }
  auto v6 = ServerURL("2001:db8::1", false);
  // The brackets belong to the URL text; the host field holds the bare address.
  EXPECT_EQ(v6->host, "2001:db8::1");
  EXPECT_EQ(v6->port, 443);
}

TEST(ServerURLTest, RejectsEndpointsThatDoNotParse) {
  // A bare IPv6 address gets the default port, but a bracketed one without a port, such as [::1],
  // is refused.
  for (std::string endpoint : {"", "host name:443", "host:port", "[::1]", "a\nb"}) {
    EXPECT_FALSE(ServerURL(endpoint, false)) << endpoint;
  }
}

TEST(CustomAuthUsernameTest, PlacesPartsAfterTheUserName) {
  struct Case {
    std::string user, authorizer, key, token, signature, want;
  };
  for (const Case& c : std::vector<Case>{
           {"agent", "", "token",
            "a+b/c=", "s+g=", "agent?token=a%2Bb%2Fc%3D&x-amz-customauthorizer-signature=s%2Bg%3D"},
           {"agent?x=1", "", "token", "t", "", "agent?x=1&token=t"},
           {"", "", "token", "t", "sig", "?token=t&x-amz-customauthorizer-signature=sig"},
           {"agent", "", "token", "t", "ab%2B", "agent?token=t&x-amz-customauthorizer-signature=ab%2B"},
           {"agent", "my auth", "", "t", "", "agent?x-amz-customauthorizer-name=my+auth"},
           {"agent", "", "", "t", "", "agent"},
           {"agent", "", "token", "", "", "agent"},
       }) {
    // The first parameter follows "?", or "&" when the user name already has a query. A token
    // without a key name, or a key name without a token, adds nothing. The signature ab%2B is
    // already encoded and must not become ab%252B.
    EXPECT_EQ(BuildAWSIoTCustomAuthUsername(c.user, c.authorizer, c.key, c.token, c.signature), c.want);
  }
}

TEST(CustomAuthUsernameTest, EscapesEveryByteOutsideTheUnreservedSet) {
  EXPECT_EQ(QueryEscape("Az09-_.~ !\xff"), "Az09-_.~+%21%FF");
  // An existing percent escape marks the text as encoded, so it comes back unchanged, bare space
  // included. Escaping it again would turn %2F into %252F.
  EXPECT_EQ(EnsureURLEncoded("a%2Fb c"), "a%2Fb c");
  EXPECT_EQ(EnsureURLEncoded("a/b"), "a%2Fb");
}

TEST(RandomBase64Test, GivesFreshStandardBase64) {
  auto a = RandomBase64(32);
  auto b = RandomBase64(32);
  ASSERT_TRUE(a && b);
  // Base64 writes 4 characters for each started group of 3 bytes: 32 bytes make 11 groups, hence
  // 44 characters.
  EXPECT_EQ(a->size(), 44u);
  EXPECT_NE(*a, *b);
  auto decoded = util::Base64Decode(*a);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 32u);
}

TEST(ReconnectBackoffTest, DoublesUpToTheCap) {
  auto backoff = MqttReconnectBackoff(900 - 300);
  // Round 0 retries without delay and round n waits 2^(n-1) seconds: round 10 gives 512, and round
  // 11 would give 1024 but stops at the 600 passed in.
  const std::vector<int> want = {0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 600, 600, 600};
  for (int round = 0; round < static_cast<int>(want.size()); ++round) {
    EXPECT_EQ(backoff(round), std::chrono::seconds(want[round])) << "round " << round;
  }
  EXPECT_EQ(backoff(-3), std::chrono::seconds(0));
  // Doubling 1000 times would overflow an integer, so a large round has to end at the cap as well.
  EXPECT_EQ(backoff(1000), std::chrono::seconds(600));

  auto capped = MqttReconnectBackoff(86400 - 30);
  EXPECT_EQ(capped(11), std::chrono::seconds(1024));
  // The limit passed in is 86370 seconds, yet round 12 gives 1800 instead of 2048: a second, fixed
  // ceiling applies.
  EXPECT_EQ(capped(12), std::chrono::seconds(1800));
  EXPECT_EQ(capped(40), std::chrono::seconds(1800));
  // A limit of 0 still leaves one second between later retries, which keeps them from becoming a
  // busy loop.
  EXPECT_EQ(MqttReconnectBackoff(0)(5), std::chrono::seconds(1));
}

TEST(MqttTLSConfigTest, PutsMqttFirstInTheProtocolList) {
  EXPECT_EQ(WithMqttALPN({"h2"}), (std::vector<std::string>{"mqtt", "h2"}));
  // A list that already names mqtt keeps its order and gains no duplicate.
  EXPECT_EQ(WithMqttALPN({"h2", "mqtt"}), (std::vector<std::string>{"h2", "mqtt"}));
  EXPECT_EQ(WithMqttALPN({}), (std::vector<std::string>{"mqtt"}));
}

TEST(MqttTLSConfigTest, MakesFreshSettingsWithTls12AtLeast) {
  BootstrapperSettings settings;
  auto a = MqttTLSConfig(settings);
  auto b = MqttTLSConfig(settings);
  ASSERT_TRUE(a.context && b.context);
  // Each call builds its own SSL_CTX, so changing one connection's context leaves the other's
  // alone.
  EXPECT_NE(a.context, b.context);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(a.context->native_handle()), TLS1_2_VERSION);
  EXPECT_EQ(a.alpn, std::vector<std::string>{"mqtt"});
  EXPECT_TRUE(a.serverName.empty());

  settings.skipCustomAuth = true;
  settings.tlsConfig.emplace(std::vector<std::shared_ptr<X509>>{});
  auto c = MqttTLSConfig(settings);
  // Without custom authorization no protocol is announced, while the TLS 1.2 minimum still holds
  // with a caller's own TLS configuration.
  EXPECT_TRUE(c.alpn.empty());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(c.context->native_handle()), TLS1_2_VERSION);
}

TEST(ConnectionLimitsTest, FollowThePingTimeout) {
  struct Case {
    std::int64_t pingMillis, wantPacketMillis, wantConnectMillis;
  };
  // The packet limit is the ping timeout, or 10 seconds when that is 0 or less. The connect limit
  // is the same value but at least 10 seconds: 3000 gives 3000 and 10000.
  for (const Case& c :
       std::vector<Case>{{0, 10000, 10000}, {-5, 10000, 10000}, {15000, 15000, 15000}, {3000, 3000, 10000}}) {
    model::ConnectionInfo info;
    info.mqttPingTimeoutMillis = c.pingMillis;
    const auto limits = ConnectionLimitsFor(info);
    EXPECT_EQ(limits.packet.count(), c.wantPacketMillis) << c.pingMillis;
    EXPECT_EQ(limits.connect.count(), c.wantConnectMillis) << c.pingMillis;
  }
}

TEST(ManagedClientTest, WithoutAnInstanceActsAsDown) {
  ManagedClient client;
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(client.Done().Done());
  EXPECT_TRUE(client.Disconnect(util::Context::Background()));
  client.Unsubscribe("t", 1);
  // The trailing call runs the returned remover, which must be callable even with no connection
  // behind it.
  client.AddOnPublishReceived([](const mqtt5::Publish&) -> util::Result<bool> { return true; })();
  auto published = client.Publish(util::Context::Background(), mqtt5::Publish{});
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().Text(), "connection with the MQTT server is currently down");
}

}  // namespace
}  // namespace halvern::mqtt
