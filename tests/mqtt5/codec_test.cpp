#include "mqtt5/codec.h"

#include <gtest/gtest.h>

#include "mqtt5/hex.h"

namespace halvern::mqtt5 {
namespace {

using testing::Hex;
using testing::ToHex;

// Failures are recorded with ADD_FAILURE because the fatal ASSERT macros cannot be used in a
// function that returns a value. A decode error records two failures, its message and the input; a
// request for more bytes records just the second. The Pingreq returned then merely gives the
// caller something to compare.
Packet decodeOk(const Bytes& bytes) {
  DecodeResult r = Decode(bytes);
  if (auto* e = std::get_if<DecodeError>(&r)) ADD_FAILURE() << e->message;
  auto* d = std::get_if<Decoded>(&r);
  if (d == nullptr) {
    ADD_FAILURE() << "no packet decoded from " << ToHex(bytes);
    return Pingreq{};
  }
  // The input must be used up to its last byte; a decoder that stops early would otherwise pass
  // with the right packet.
  EXPECT_EQ(d->size, bytes.size());
  return d->packet;
}

// Returns an empty string when encoding fails, after recording the encoder's own message.
std::string encodeHex(const Packet& p) {
  auto bytes = Encode(p);
  if (!bytes) {
    ADD_FAILURE() << bytes.error().Text();
    return {};
  }
  return ToHex(*bytes);
}

// Packets as another implementation would put them on the wire, and their decoded form; each is
// checked in both directions.
struct KnownPacket {
  const char* name;
  const char* hex;
  Packet packet;
};

// On the wire the keep alive of 30 becomes 00 1E and the session expiry of 900 becomes 00 00 03
// 84. The flags byte is C0, user name and password, with the clean start bit 02 left unset.
Connect clientConnect() {
  Connect c;
  c.clientId = "c1";
  c.keepAlive = 30;
  c.username = "u";
  c.password = "p";
  c.properties.sessionExpiryInterval = 900;
  return c;
}

// Encodes to 17 bytes: 2 of fixed header, 5 of topic, 2 of packet identifier, 1 of property
// length, 5 of message expiry and 2 of payload. The test that feeds a packet in pieces relies on
// that count.
Publish qos1Publish() {
  Publish p;
  p.qos = QoS::AtLeastOnce;
  p.topic = "a/b";
  p.packetId = 10;
  p.properties.messageExpiryInterval = 60;
  p.payload = "hi";
  return p;
}

Connack resumedConnack() {
  Connack c;
  c.sessionPresent = true;
  c.properties.serverKeepAlive = 20;
  c.properties.receiveMaximum = 1;
  return c;
}

TEST(Codec, KnownPacketsEncodeAndDecodeByteExact) {
  Disconnect shuttingDown{ReasonCode::ServerShuttingDown, {}};
  shuttingDown.properties.reasonString = "bye";
  Puback refused{10, ReasonCode::NotAuthorized, {}};
  refused.properties.reasonString = "x";

  // The encoder must choose the shortest form. A PUBACK with success and no properties ends after
  // its identifier (40 02), another reason adds one byte (40 03), and the property length appears
  // once there are properties (40 08).
  const KnownPacket cases[] = {
      {"CONNECT", "10 1A 00 04 4D 51 54 54 05 C0 00 1E 05 11 00 00 03 84 00 02 63 31 00 01 75 00 01 70",
       clientConnect()},
      {"CONNECT without credentials", "10 0F 00 04 4D 51 54 54 05 02 00 00 00 00 02 63 31",
       Connect{"c1", true, 0, {}, {}, {}, {}}},
      {"CONNACK", "20 09 01 00 06 13 00 14 21 00 01", resumedConnack()},
      {"PUBLISH QoS 1", "32 0F 00 03 61 2F 62 00 0A 05 02 00 00 00 3C 68 69", qos1Publish()},
      {"PUBLISH QoS 0 retained", "31 05 00 01 74 00 7A",
       Publish{false, QoS::AtMostOnce, true, "t", 0, {}, "z"}},
      {"PUBACK short form", "40 02 00 0A", Puback{10, ReasonCode::Success, {}}},
      {"PUBACK no matching subscribers", "40 03 00 0A 10", Puback{10, ReasonCode::NoMatchingSubscribers, {}}},
      {"PUBACK refused with reason string", "40 08 00 0A 87 04 1F 00 01 78", refused},
      {"PUBREL", "62 02 00 07", Pubrel{7, ReasonCode::Success, {}}},
      {"SUBSCRIBE", "82 0B 00 01 00 00 05 72 65 71 2F 74 01",
       Subscribe{1, {}, {Subscription{"req/t", QoS::AtLeastOnce, false, false, 0}}}},
      {"SUBACK", "90 04 00 01 00 01", Suback{1, {}, {ReasonCode::GrantedQoS1}}},
      {"UNSUBSCRIBE", "A2 06 00 02 00 00 01 61", Unsubscribe{2, {}, {"a"}}},
      {"UNSUBACK", "B0 04 00 02 00 00", Unsuback{2, {}, {ReasonCode::Success}}},
      {"PINGREQ", "C0 00", Pingreq{}},
      {"PINGRESP", "D0 00", Pingresp{}},
      {"DISCONNECT short form", "E0 00", Disconnect{}},
      {"DISCONNECT with reason string", "E0 08 8B 06 1F 00 03 62 79 65", shuttingDown},
      {"AUTH short form", "F0 00", Auth{}},
  };
  for (const KnownPacket& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected text goes through Hex and ToHex so that both sides have the same spacing and
    // letter case.
    EXPECT_EQ(encodeHex(c.packet), ToHex(Hex(c.hex)));
    EXPECT_EQ(decodeOk(Hex(c.hex)), c.packet);
  }
}

// Forms other senders use that our encoder never produces.
TEST(Codec, DecodesEquivalentForms) {
  // These are decoded but not encoded, because the encoder would give other bytes: the PUBACK
  // written here as 40 04 00 0A 00 00 comes out as 40 02 00 0A.
  struct Case {
    const char* name;
    const char* hex;
    Packet packet;
  } cases[] = {
      {"CONNACK properties in another order", "20 09 01 00 06 21 00 01 13 00 14", resumedConnack()},
      {"PUBACK with explicit success and empty properties", "40 04 00 0A 00 00",
       Puback{10, ReasonCode::Success, {}}},
      {"DISCONNECT with reason code only", "E0 01 8E", Disconnect{ReasonCode::SessionTakenOver, {}}},
      {"SUBACK without reason codes", "90 03 00 01 00", Suback{1, {}, {}}},
      {"AUTH with reason code only", "F0 01 18", Auth{ReasonCode::ContinueAuthentication, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeOk(Hex(c.hex)), c.packet);
  }
}

// Compares packets, not bytes, so it shows that no value is lost between Encode and Decode; the
// byte layout itself is held by the table of known packets.
TEST(Codec, EveryPropertyRoundTrips) {
  Connect connect = clientConnect();
  connect.cleanStart = true;
  connect.properties.receiveMaximum = 20;
  connect.properties.maximumPacketSize = 1 << 20;
  connect.properties.topicAliasMaximum = 5;
  connect.properties.requestResponseInformation = 1;
  connect.properties.requestProblemInformation = 0;
  // A repeated name is legal for user properties and both values must survive, whereas a second
  // reason string, for instance, is refused as a duplicate.
  connect.properties.userProperties = {{"k", "v"}, {"k", "v2"}};
  connect.properties.authenticationMethod = "m";
  // The explicit length is needed because a string built from the bare literal would end at its
  // leading zero byte. The FF is not valid UTF-8, so this field has to be handled as binary data.
  connect.properties.authenticationData = std::string("\x00\xFF", 2);
  Will will;
  will.qos = QoS::ExactlyOnce;
  will.retain = true;
  will.topic = "will/t";
  will.payload = std::string("\x00\x01", 2);
  will.properties.willDelayInterval = 5;
  will.properties.payloadFormatIndicator = 1;
  will.properties.messageExpiryInterval = 7;
  will.properties.contentType = "text/plain";
  will.properties.responseTopic = "r";
  will.properties.correlationData = "cd";
  will.properties.userProperties = {{"w", "1"}};
  connect.will = will;

  Connack connack;
  Properties& cp = connack.properties;
  // The largest value a four-byte property can hold; receiveMaximum below does the same for two
  // bytes.
  cp.sessionExpiryInterval = 0xFFFFFFFF;
  cp.receiveMaximum = 65535;
  cp.maximumQos = 1;
  cp.retainAvailable = 0;
  cp.maximumPacketSize = 4096;
  cp.assignedClientIdentifier = "assigned";
  // Zero is a valid value here, unlike for receiveMaximum and maximumPacketSize, where the decoder
  // refuses it.
  cp.topicAliasMaximum = 0;
  cp.reasonString = "ok";
  cp.userProperties = {{"a", "b"}};
  cp.wildcardSubscriptionAvailable = 1;
  cp.subscriptionIdentifierAvailable = 0;
  cp.sharedSubscriptionAvailable = 1;
  cp.serverKeepAlive = 0;
  cp.responseInformation = "ri";
  cp.serverReference = "other:1883";
  cp.authenticationMethod = "m";
  cp.authenticationData = "d";

  Publish publish = qos1Publish();
  publish.topic = "a/\u00e4/\u20ac/\U0001D11E";  // two-, three- and four-byte UTF-8
  publish.dup = true;
  publish.properties.payloadFormatIndicator = 0;
  publish.properties.topicAlias = 3;
  publish.properties.responseTopic = "resp";
  // 300 bytes push the property length past 127, so that it takes more than one byte itself.
  publish.properties.correlationData = std::string(300, '\x01');
  // The values sit at the steps of the variable byte integer: 127 is the last to fit one byte, 128
  // needs two, 16384 three, and 268435455 is the largest in four. A PUBLISH may carry several
  // identifiers, a SUBSCRIBE just one.
  publish.properties.subscriptionIdentifiers = {1, 127, 128, 16384, 268'435'455};
  publish.properties.contentType = "application/json";
  publish.payload = std::string(70'000, 'p');  // remaining length needs three bytes

  Subscribe subscribe{
      65535, {}, {{"a/+", QoS::AtMostOnce, true, true, 2}, {"#", QoS::ExactlyOnce, false, false, 1}}};
  subscribe.properties.subscriptionIdentifiers = {42};
  subscribe.properties.userProperties = {{"s", ""}};

  Disconnect disconnect{ReasonCode::UseAnotherServer, {}};
  disconnect.properties.sessionExpiryInterval = 0;
  disconnect.properties.serverReference = "elsewhere";
  Auth auth{ReasonCode::ReAuthenticate, {}};
  auth.properties.authenticationMethod = "SCRAM";
  auth.properties.authenticationData = "abc";
  Pubcomp pubcomp{9, ReasonCode::PacketIdentifierNotFound, {}};
  pubcomp.properties.userProperties = {{"x", "y"}};

  const Packet packets[] = {
      connect,    connack,
      publish,    subscribe,
      disconnect, auth,
      pubcomp,    Unsuback{3, {}, {ReasonCode::NoSubscriptionExisted, ReasonCode::NotAuthorized}}};
  for (const Packet& p : packets) {
    SCOPED_TRACE(PacketTypeName(TypeOf(p)));
    auto bytes = Encode(p);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    EXPECT_EQ(decodeOk(*bytes), p);
  }
}

TEST(Codec, NeedsMoreBytesUntilThePacketIsComplete) {
  // A 17-byte PUBLISH followed directly by a 2-byte PINGREQ, as a stream may deliver them
  // together.
  Bytes two = Hex("32 0F 00 03 61 2F 62 00 0A 05 02 00 00 00 3C 68 69  C0 00");
  for (std::size_t n = 0; n < 17; ++n) {
    DecodeResult r = Decode(std::span(two).first(n));
    EXPECT_TRUE(std::holds_alternative<NeedMore>(r)) << "prefix of " << n << " bytes";
  }
  // With both packets in the buffer, Decode takes the first and reports its size; that size is
  // what tells the caller where the next one begins.
  DecodeResult first = Decode(two);
  ASSERT_TRUE(std::holds_alternative<Decoded>(first));
  EXPECT_EQ(std::get<Decoded>(first).size, 17U);
  DecodeResult second = Decode(std::span(two).subspan(17));
  ASSERT_TRUE(std::holds_alternative<Decoded>(second));
  EXPECT_TRUE(std::holds_alternative<Pingreq>(std::get<Decoded>(second).packet));
}

TEST(Codec, EncodeRefusesWhatCannotBeExpressed) {
  // One byte more than the two-byte length in front of a string can express, which ends at 65535.
  Publish longTopic{false, QoS::AtMostOnce, false, std::string(65536, 'a'), 0, {}, ""};
  Publish qos0WithId{false, QoS::AtMostOnce, false, "t", 5, {}, ""};
  Publish qos1WithoutId{false, QoS::AtLeastOnce, false, "t", 0, {}, ""};
  Publish wildcard{false, QoS::AtMostOnce, false, "a/#", 0, {}, ""};
  // C3 opens a two-byte sequence, but 28 is not a continuation byte.
  Publish badUtf8{false, QoS::AtMostOnce, false, "\xC3\x28", 0, {}, ""};
  Puback withExpiry{1, ReasonCode::Success, {}};
  withExpiry.properties.messageExpiryInterval = 1;  // not a PUBACK property
  Subscribe twoIds{1, {}, {{"a", QoS::AtMostOnce, false, false, 0}}};
  twoIds.properties.subscriptionIdentifiers = {1, 2};
  const Packet bad[] = {longTopic,
                        qos0WithId,
                        qos1WithoutId,
                        wildcard,
                        badUtf8,
                        withExpiry,
                        twoIds,
                        Subscribe{1, {}, {}},
                        Unsubscribe{0, {}, {"a"}}};
  for (const Packet& p : bad) {
    // Encode writes into a buffer that may already hold data. The AA plays that part: a refused
    // packet must leave it untouched, with no half-written bytes after it.
    Bytes out = Hex("AA");
    EXPECT_FALSE(Encode(p, out)) << PacketTypeName(TypeOf(p));
    EXPECT_EQ(out, Hex("AA")) << "output changed on failure";
  }
}

TEST(Codec, EncodeHonoursMaximumPacketSize) {
  Publish p{false, QoS::AtMostOnce, false, "t", 0, {}, std::string(10, 'x')};
  // 2 (fixed header) + 3 (topic) + 1 (property length) + 10 (payload).
  EXPECT_TRUE(Encode(p, 16));
  // One below the 16 bytes counted above. The remaining length is just 14, so this also shows that
  // the fixed header counts towards the limit.
  auto tooBig = Encode(p, 15);
  ASSERT_FALSE(tooBig);
  EXPECT_NE(tooBig.error().Text().find("maximum packet size"), std::string::npos);
}

}  // namespace
}  // namespace halvern::mqtt5
