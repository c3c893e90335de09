// Strict decoding: every input here must be refused with the right reason code.

#include <gtest/gtest.h>

#include "mqtt5/codec.h"
#include "mqtt5/hex.h"

namespace halvern::mqtt5 {
namespace {

using testing::Hex;

// Pairs the bytes of one packet, in hex, with the reason code Decode must report for it; the name
// labels failures.
struct MalformedCase {
  const char* name;
  const char* hex;
  ReasonCode reason;
};

// Two similar rows show the split: property identifier 05 in a PUBACK is unknown and therefore
// malformed, while 11 is known but has no place there and is a protocol error.
constexpr ReasonCode kMalformed = ReasonCode::MalformedPacket;
constexpr ReasonCode kProtocol = ReasonCode::ProtocolError;

// Apart from the row whose remaining length runs beyond 4 bytes, the fixed header's length matches
// the bytes given, so asking for more input is the wrong answer. In 30 03 00 05 61 the header
// promises 3 bytes and all 3 are present, yet the topic claims 5 with one left, which makes it
// malformed. A new row needs a matching length too, or it tests an incomplete packet instead.
const MalformedCase kCases[] = {
    // Fixed header.
    {"reserved packet type 0", "00 00", kMalformed},
    {"PUBLISH with QoS 3", "36 03 00 01 61", kMalformed},
    {"PUBACK with reserved flags", "41 02 00 0A", kMalformed},
    {"PUBREL without its required flags", "60 02 00 01", kMalformed},
    {"SUBSCRIBE without its required flags", "80 07 00 01 00 00 01 61 01", kMalformed},
    {"remaining length beyond 4 bytes", "30 FF FF FF FF 01", kMalformed},
    {"remaining length not in shortest form", "C0 80 00", kMalformed},
    // Truncation inside a complete packet.
    {"packet identifier cut short", "40 01 00", kMalformed},
    {"topic length beyond the packet", "30 03 00 05 61", kMalformed},
    {"property length beyond the packet", "40 05 00 0A 00 09 1F", kMalformed},
    {"property value cut short", "40 06 00 0A 00 02 1F 00", kMalformed},
    {"user property without its value", "40 08 00 0A 00 04 26 00 01 6B", kMalformed},
    {"CONNECT missing its client identifier", "10 0B 00 04 4D 51 54 54 05 02 00 00 00", kMalformed},
    {"CONNECT user name flag without a user name", "10 0F 00 04 4D 51 54 54 05 80 00 00 00 00 02 63 31",
     kMalformed},
    // Properties.
    {"unknown property identifier", "40 06 00 0A 00 02 05 00", kMalformed},
    {"property identifier 0", "40 06 00 0A 00 02 00 00", kMalformed},
    {"property not allowed in PUBACK", "40 09 00 0A 00 05 11 00 00 00 01", kProtocol},
    {"duplicate message expiry in PUBLISH", "30 0E 00 01 61 0A 02 00 00 00 01 02 00 00 00 01", kProtocol},
    {"duplicate reason string in DISCONNECT", "E0 0A 00 08 1F 00 01 61 1F 00 01 62", kProtocol},
    {"two subscription identifiers in SUBSCRIBE", "82 0B 00 01 04 0B 01 0B 02 00 01 61 00", kProtocol},
    {"receive maximum 0", "20 06 00 00 03 21 00 00", kProtocol},
    {"maximum packet size 0", "20 08 00 00 05 27 00 00 00 00", kProtocol},
    {"payload format indicator 2", "30 06 00 01 61 02 01 02", kProtocol},
    {"subscription identifier 0", "30 06 00 01 61 02 0B 00", kProtocol},
    {"topic alias 0", "30 07 00 01 61 03 23 00 00", kProtocol},
    // UTF-8 where the standard demands it.
    {"invalid continuation byte in topic", "30 05 00 02 C3 28 00", kMalformed},
    {"U+0000 in topic", "30 05 00 02 61 00 00", kMalformed},
    {"overlong encoding in topic", "30 05 00 02 C0 AF 00", kMalformed},
    {"surrogate in topic", "30 06 00 03 ED A0 80 00", kMalformed},
    {"code point above U+10FFFF in topic", "30 07 00 04 F4 90 80 80 00", kMalformed},
    {"invalid UTF-8 in reason string", "E0 06 80 04 1F 00 01 FF", kMalformed},
    {"invalid UTF-8 in user property", "40 0A 00 0A 00 06 26 00 01 FE 00 00", kMalformed},
    // Packet rules.
    {"DUP on a QoS 0 PUBLISH", "38 04 00 01 61 00", kMalformed},
    {"PUBLISH with packet identifier 0", "32 06 00 01 61 00 00 00", kMalformed},
    {"PUBACK with packet identifier 0", "40 02 00 00", kMalformed},
    {"wildcard in a topic name", "30 04 00 01 23 00", kProtocol},
    {"PUBLISH without topic and without alias", "30 03 00 00 00", kProtocol},
    {"CONNACK with reserved flags", "20 03 02 00 00", kMalformed},
    {"CONNACK session present with a refusal", "20 03 01 87 00", kProtocol},
    {"CONNACK without property length", "20 02 00 00", kMalformed},
    {"CONNECT with reserved flag", "10 0F 00 04 4D 51 54 54 05 03 00 00 00 00 02 63 31", kMalformed},
    {"CONNECT will QoS without a will", "10 0F 00 04 4D 51 54 54 05 08 00 00 00 00 02 63 31", kMalformed},
    {"CONNECT protocol version 4", "10 0F 00 04 4D 51 54 54 04 02 00 00 00 00 02 63 31",
     ReasonCode::UnsupportedProtocolVersion},
    {"subscription options reserved bits", "82 07 00 01 00 00 01 61 C1", kMalformed},
    {"subscription QoS 3", "82 07 00 01 00 00 01 61 03", kMalformed},
    {"retain handling 3", "82 07 00 01 00 00 01 61 30", kMalformed},
    {"SUBSCRIBE without subscriptions", "82 03 00 01 00", kProtocol},
    {"UNSUBSCRIBE without topic filters", "A2 03 00 01 00", kProtocol},
    {"PINGRESP with a body", "D0 01 00", kMalformed},
    {"DISCONNECT with bytes after its properties", "E0 04 00 00 00 00", kMalformed},
    {"PUBACK with bytes after its properties", "40 05 00 0A 00 00 00", kMalformed},
};

TEST(CodecMalformed, RefusesWithTheRightReason) {
  for (const MalformedCase& c : kCases) {
    // Names the row in each failure below, since all rows share the same assertion lines.
    SCOPED_TRACE(c.name);
    const Bytes bytes = Hex(c.hex);
    DecodeResult r = Decode(bytes);
    // Null both for a decoded packet and for a request for more bytes, so a decoder that merely
    // waits fails the row too.
    auto* e = std::get_if<DecodeError>(&r);
    // Has to be fatal because the next lines dereference e; the rows after a failing one are then
    // not run.
    ASSERT_NE(e, nullptr) << "accepted";
    EXPECT_EQ(static_cast<int>(e->reason), static_cast<int>(c.reason)) << e->message;
    EXPECT_FALSE(e->message.empty());
  }
}

// The decoder must judge a truncated buffer on what it holds and never look past its end; under
// the sanitizers this runs every prefix of every case through the decoder.
TEST(CodecMalformed, PrefixesNeverReadBeyondTheBuffer) {
  for (const MalformedCase& c : kCases) {
    const Bytes bytes = Hex(c.hex);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      // The prefix gets a buffer of its own: a view into bytes would still have the cut-off bytes
      // behind it, and a read past the end would go unnoticed.
      const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      DecodeResult r = Decode(prefix);
      // A request for more bytes and an early refusal both pass, as some rows are already wrong in
      // their first byte.
      EXPECT_FALSE(std::holds_alternative<Decoded>(r)) << c.name << ", prefix " << n;
    }
  }
}

// FF FF FF 7F is the largest remaining length four bytes can carry: 127 + 127*128 + 127*16384 +
// 127*2097152 = 268435455. With a limit of 1024, Decode must refuse on the header alone; answering
// that it needs more would make a caller buffer the body first.
TEST(CodecMalformed, RefusesPacketsAboveTheLimitBeforeTheirBody) {
  // Only the fixed header of a 268 MB PUBLISH has arrived.
  DecodeResult r = Decode(Hex("30 FF FF FF 7F"), 1024);
  auto* e = std::get_if<DecodeError>(&r);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->reason, ReasonCode::PacketTooLarge);

  // Exactly at the limit is fine; one byte more is not.
  const Bytes ping = Hex("C0 00");
  // The limit counts the whole packet, fixed header included: a PINGREQ has remaining length 0 but
  // occupies 2 bytes, so a limit of 1 refuses it.
  EXPECT_TRUE(std::holds_alternative<Decoded>(Decode(ping, 2)));
  EXPECT_TRUE(std::holds_alternative<DecodeError>(Decode(ping, 1)));
}

}  // namespace
}  // namespace halvern::mqtt5
