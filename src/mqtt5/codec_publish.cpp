// PUBLISH and its acknowledgements PUBACK, PUBREC, PUBREL, PUBCOMP.

#include "mqtt5/codec_internal.h"

namespace halvern::mqtt5::detail {
namespace {

// Translates PUBLISH and the four acknowledgements to and from bytes. A PUBLISH keeps its QoS, DUP
// and RETAIN in the fixed header, so its encoder returns them as flags and its decoder receives
// them as an argument. The acknowledgements share one layout, written by one template and read by
// one function, whose tail may be left off. Both directions record broken rules on the reader or
// writer and leave it to the caller to discard the result.
constexpr std::uint8_t kDup = 0x08;
constexpr std::uint8_t kRetain = 0x01;
constexpr std::uint8_t kQoSShift = 1;

template <PacketType kType>
void encodeAck(const PublishAck<kType>& p, wire::Writer& w) {
  if (p.packetId == 0) w.Fail("packet identifier 0");
  w.U16(p.packetId);
  // The short forms: reason code and properties are left off when they say nothing.
  const bool noProperties = p.properties == Properties{};
  // The decoder infers what was left off from the body length: identifier 10 with Success and no
  // properties is just 0x00 0x0A. A Success that has properties still needs its reason byte in
  // front of them.
  if (p.reason == ReasonCode::Success && noProperties) return;
  w.U8(static_cast<std::uint8_t>(p.reason));
  if (noProperties) return;
  EncodeProperties(w, p.properties, PropertyContext::PublishAck);
}

}  // namespace

// An empty topic yields false, so callers test for emptiness separately.
bool HasWildcard(std::string_view topic) { return topic.find_first_of("+#") != std::string_view::npos; }

std::uint8_t EncodeBody(const Publish& p, wire::Writer& w) {
  if (p.qos > QoS::ExactlyOnce) w.Fail("QoS above 2");
  // A QoS 0 PUBLISH has no identifier on the wire, so one set here would be silently lost; it is
  // reported instead.
  if (p.qos == QoS::AtMostOnce && (p.packetId != 0 || p.dup))
    w.Fail("QoS 0 PUBLISH with a packet identifier or DUP");
  if (p.qos != QoS::AtMostOnce && p.packetId == 0) w.Fail("QoS 1 or 2 PUBLISH without a packet identifier");
  if (p.topic.empty() && !p.properties.topicAlias) w.Fail("PUBLISH without a topic name or topic alias");
  if (HasWildcard(p.topic)) w.Fail("topic name holds a wildcard");
  w.Utf8(p.topic, "topic name");
  if (p.qos != QoS::AtMostOnce) w.U16(p.packetId);
  EncodeProperties(w, p.properties, PropertyContext::Publish);
  // The payload has no length of its own and ends where the packet ends, so it must be written
  // last.
  w.Raw(p.payload);
  std::uint8_t flags = static_cast<std::uint8_t>(static_cast<std::uint8_t>(p.qos) << kQoSShift);
  if (p.dup) flags |= kDup;
  if (p.retain) flags |= kRetain;
  return flags;
}

Publish DecodePublish(wire::Reader& r, std::uint8_t flags) {
  Publish p;
  p.dup = (flags & kDup) != 0;
  p.retain = (flags & kRetain) != 0;
  p.qos = static_cast<QoS>((flags >> kQoSShift) & 0x03);  // QoS 3 was refused with the fixed header
  if (p.qos == QoS::AtMostOnce && p.dup) r.Fail(ReasonCode::MalformedPacket, "DUP set on a QoS 0 PUBLISH");
  p.topic = r.Utf8();
  if (r.Ok() && HasWildcard(p.topic)) r.Fail(ReasonCode::ProtocolError, "topic name holds a wildcard");
  // Whether an identifier is present follows from the QoS alone. Reading one at QoS 0 would eat
  // the first two bytes of the properties.
  if (p.qos != QoS::AtMostOnce) {
    p.packetId = r.U16();
    if (r.Ok() && p.packetId == 0) r.Fail(ReasonCode::MalformedPacket, "packet identifier 0");
  }
  p.properties = DecodeProperties(r, PropertyContext::Publish);
  // An empty topic can be judged only now, because the alias that would replace it is among the
  // properties.
  if (r.Ok() && p.topic.empty() && !p.properties.topicAlias) {
    r.Fail(ReasonCode::ProtocolError, "PUBLISH without a topic name or topic alias");
  }
  // Takes whatever is left, possibly nothing, so no check for trailing bytes is needed.
  p.payload = r.Rest();
  return p;
}

std::uint8_t EncodeBody(const Puback& p, wire::Writer& w) {
  encodeAck(p, w);
  return 0;
}
std::uint8_t EncodeBody(const Pubrec& p, wire::Writer& w) {
  encodeAck(p, w);
  return 0;
}
std::uint8_t EncodeBody(const Pubrel& p, wire::Writer& w) {
  encodeAck(p, w);
  // The only acknowledgement with a non-zero flag nibble; checkFixedHeader demands the same value.
  return 0x02;
}
std::uint8_t EncodeBody(const Pubcomp& p, wire::Writer& w) {
  encodeAck(p, w);
  return 0;
}

PublishAck<PacketType::Puback> DecodePublishAck(wire::Reader& r) {
  PublishAck<PacketType::Puback> p;
  p.packetId = r.U16();
  if (r.Ok() && p.packetId == 0) r.Fail(ReasonCode::MalformedPacket, "packet identifier 0");
  // A body of two bytes ends here and leaves the reason at its default; one of three bytes ends
  // after the reason.
  if (r.Empty()) return p;
  p.reason = static_cast<ReasonCode>(r.U8());
  if (r.Empty()) return p;
  p.properties = DecodeProperties(r, PropertyContext::PublishAck);
  r.ExpectEnd("acknowledgement");
  return p;
}

}  // namespace halvern::mqtt5::detail
