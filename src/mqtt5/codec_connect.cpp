// CONNECT and CONNACK.

#include <fmt/format.h>

#include "mqtt5/codec_internal.h"

namespace halvern::mqtt5::detail {
namespace {

// Translates CONNECT and CONNACK bodies to and from their structs. In CONNECT one flags byte
// announces which optional fields follow, so the encoder completes that byte before writing any of
// them, and the decoder reads it first and lets it decide what to read. Field order is fixed:
// properties, client identifier, will, user name, password. Rule violations are recorded on the
// reader or writer, and the caller has to look there before using the result.
constexpr std::string_view kProtocolName = "MQTT";
constexpr std::uint8_t kProtocolVersion = 5;

constexpr std::uint8_t kCleanStart = 0x02;
constexpr std::uint8_t kWillFlag = 0x04;
// The will QoS takes bits 3 and 4: clean start with a QoS 1 will gives 0x02 | 0x04 | (1 << 3) =
// 0x0E.
constexpr std::uint8_t kWillQoSShift = 3;
constexpr std::uint8_t kWillRetain = 0x20;
constexpr std::uint8_t kPasswordFlag = 0x40;
constexpr std::uint8_t kUsernameFlag = 0x80;

}  // namespace

std::uint8_t EncodeBody(const Connect& p, wire::Writer& w) {
  w.Utf8(kProtocolName, "protocol name");
  w.U8(kProtocolVersion);
  std::uint8_t flags = 0;
  if (p.cleanStart) flags |= kCleanStart;
  if (p.will) {
    if (p.will->qos > QoS::ExactlyOnce) w.Fail("will QoS above 2");
    if (p.will->topic.empty() || HasWildcard(p.will->topic))
      w.Fail("will topic is empty or holds a wildcard");
    flags |= static_cast<std::uint8_t>(kWillFlag | (static_cast<std::uint8_t>(p.will->qos) << kWillQoSShift));
    if (p.will->retain) flags |= kWillRetain;
  }
  if (p.password) flags |= kPasswordFlag;
  if (p.username) flags |= kUsernameFlag;
  w.U8(flags);
  w.U16(p.keepAlive);
  EncodeProperties(w, p.properties, PropertyContext::Connect);
  w.Utf8(p.clientId, "client identifier");
  if (p.will) {
    EncodeProperties(w, p.will->properties, PropertyContext::Will);
    w.Utf8(p.will->topic, "will topic");
    w.Binary(p.will->payload, "will payload");
  }
  if (p.username) w.Utf8(*p.username, "user name");
  if (p.password) w.Binary(*p.password, "password");
  return 0;
}

Connect DecodeConnect(wire::Reader& r) {
  Connect p;
  const std::string name = r.Utf8();
  const std::uint8_t version = r.U8();
  // Both checks run only while the reader is Ok, so a truncated body keeps its own error instead
  // of being reported as a wrong name or version.
  if (r.Ok() && name != kProtocolName) r.Fail(ReasonCode::MalformedPacket, "protocol name is not MQTT");
  if (r.Ok() && version != kProtocolVersion) {
    r.Fail(ReasonCode::UnsupportedProtocolVersion, fmt::format("protocol version {}", version));
  }
  const std::uint8_t flags = r.U8();
  // Stops before the flags are interpreted if the name or version was refused: the rest of the
  // body may follow another layout.
  if (!r.Ok()) return p;
  if ((flags & 0x01) != 0) r.Fail(ReasonCode::MalformedPacket, "reserved CONNECT flag set");
  const auto willQos = static_cast<std::uint8_t>((flags >> kWillQoSShift) & 0x03);
  const bool hasWill = (flags & kWillFlag) != 0;
  if (willQos == 3) r.Fail(ReasonCode::MalformedPacket, "will QoS 3");
  // Without a will its QoS and retain bits must be zero, so flags 0x08 are refused. The encoder
  // cannot produce this, as it sets those bits only inside its will branch.
  if (!hasWill && (willQos != 0 || (flags & kWillRetain) != 0)) {
    r.Fail(ReasonCode::MalformedPacket, "will QoS or retain without a will");
  }
  p.cleanStart = (flags & kCleanStart) != 0;
  p.keepAlive = r.U16();
  p.properties = DecodeProperties(r, PropertyContext::Connect);
  p.clientId = r.Utf8();
  // The will's properties, topic and payload sit between the client identifier and the user name;
  // skipping them wrongly would shift all later fields.
  if (hasWill && r.Ok()) {
    Will will;
    will.qos = static_cast<QoS>(willQos);
    will.retain = (flags & kWillRetain) != 0;
    will.properties = DecodeProperties(r, PropertyContext::Will);
    will.topic = r.Utf8();
    if (r.Ok() && (will.topic.empty() || HasWildcard(will.topic))) {
      r.Fail(ReasonCode::ProtocolError, "will topic is empty or holds a wildcard");
    }
    will.payload = r.Binary();
    p.will = std::move(will);
  }
  // Presence comes from the flags alone, so an empty user name or password stays distinct from an
  // absent one. The user name is read first although its flag is the higher bit.
  if ((flags & kUsernameFlag) != 0) p.username = r.Utf8();
  if ((flags & kPasswordFlag) != 0) p.password = r.Binary();
  r.ExpectEnd("CONNECT");
  return p;
}

std::uint8_t EncodeBody(const Connack& p, wire::Writer& w) {
  // Refused when encoding as well as when decoding: a failed connection cannot have a session
  // present.
  if (p.sessionPresent && IsFailure(p.reason)) w.Fail("session present with a failure reason code");
  w.U8(p.sessionPresent ? 1 : 0);
  w.U8(static_cast<std::uint8_t>(p.reason));
  EncodeProperties(w, p.properties, PropertyContext::Connack);
  return 0;
}

Connack DecodeConnack(wire::Reader& r) {
  Connack p;
  const std::uint8_t flags = r.U8();
  p.reason = static_cast<ReasonCode>(r.U8());
  // Only bit 0 has a meaning; flags 0x02, for example, are refused.
  if (r.Ok() && (flags & 0xFE) != 0) r.Fail(ReasonCode::MalformedPacket, "reserved CONNACK flag set");
  p.sessionPresent = (flags & 0x01) != 0;
  if (r.Ok() && p.sessionPresent && IsFailure(p.reason)) {
    r.Fail(ReasonCode::ProtocolError, "session present with a failure reason code");
  }
  p.properties = DecodeProperties(r, PropertyContext::Connack);
  r.ExpectEnd("CONNACK");
  return p;
}

}  // namespace halvern::mqtt5::detail
