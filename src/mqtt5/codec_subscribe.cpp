// SUBSCRIBE, SUBACK, UNSUBSCRIBE and UNSUBACK.

#include "mqtt5/codec_internal.h"

namespace halvern::mqtt5::detail {
namespace {

constexpr std::uint8_t kNoLocal = 0x04;
constexpr std::uint8_t kRetainAsPublished = 0x08;
constexpr std::uint8_t kRetainHandlingShift = 4;

void CheckPacketId(std::uint16_t id, wire::Writer& w) {
  if (id == 0) w.Fail("packet identifier 0");
}

std::uint16_t ReadPacketId(wire::Reader& r) {
  const std::uint16_t id = r.U16();
  if (r.ok() && id == 0) r.Fail(ReasonCode::MalformedPacket, "packet identifier 0");
  return id;
}

std::vector<ReasonCode> ReadReasonCodes(wire::Reader& r) {
  std::vector<ReasonCode> codes;
  while (r.ok() && !r.empty()) codes.push_back(static_cast<ReasonCode>(r.U8()));
  return codes;
}

void WriteReasonCodes(const std::vector<ReasonCode>& codes, wire::Writer& w) {
  for (ReasonCode c : codes) w.U8(static_cast<std::uint8_t>(c));
}

}  // namespace

std::uint8_t EncodeBody(const Subscribe& p, wire::Writer& w) {
  CheckPacketId(p.packet_id, w);
  if (p.subscriptions.empty()) w.Fail("SUBSCRIBE without a subscription");
  w.U16(p.packet_id);
  EncodeProperties(w, p.properties, PropertyContext::Subscribe);
  for (const Subscription& s : p.subscriptions) {
    if (s.topic_filter.empty()) w.Fail("empty topic filter");
    if (s.max_qos > QoS::ExactlyOnce || s.retain_handling > 2) w.Fail("invalid subscription options");
    w.Utf8(s.topic_filter, "topic filter");
    std::uint8_t options = static_cast<std::uint8_t>(s.max_qos);
    if (s.no_local) options |= kNoLocal;
    if (s.retain_as_published) options |= kRetainAsPublished;
    options |= static_cast<std::uint8_t>((s.retain_handling & 0x03) << kRetainHandlingShift);
    w.U8(options);
  }
  return 0x02;
}

Subscribe DecodeSubscribe(wire::Reader& r) {
  Subscribe p;
  p.packet_id = ReadPacketId(r);
  p.properties = DecodeProperties(r, PropertyContext::Subscribe);
  while (r.ok() && !r.empty()) {
    Subscription s;
    s.topic_filter = r.Utf8();
    const std::uint8_t options = r.U8();
    if (!r.ok()) break;
    if ((options & 0xC0) != 0) r.Fail(ReasonCode::MalformedPacket, "reserved subscription option bits set");
    if ((options & 0x03) == 3) r.Fail(ReasonCode::MalformedPacket, "subscription QoS 3");
    s.max_qos = static_cast<QoS>(options & 0x03);
    s.no_local = (options & kNoLocal) != 0;
    s.retain_as_published = (options & kRetainAsPublished) != 0;
    s.retain_handling = static_cast<std::uint8_t>((options >> kRetainHandlingShift) & 0x03);
    if (s.retain_handling == 3) r.Fail(ReasonCode::MalformedPacket, "retain handling 3");
    if (s.topic_filter.empty()) r.Fail(ReasonCode::MalformedPacket, "empty topic filter");
    p.subscriptions.push_back(std::move(s));
  }
  if (r.ok() && p.subscriptions.empty())
    r.Fail(ReasonCode::ProtocolError, "SUBSCRIBE without a subscription");
  return p;
}

std::uint8_t EncodeBody(const Suback& p, wire::Writer& w) {
  CheckPacketId(p.packet_id, w);
  w.U16(p.packet_id);
  EncodeProperties(w, p.properties, PropertyContext::Suback);
  WriteReasonCodes(p.reason_codes, w);
  return 0;
}

// A SUBACK or UNSUBACK without reason codes is accepted: some servers send one.
Suback DecodeSuback(wire::Reader& r) {
  Suback p;
  p.packet_id = ReadPacketId(r);
  p.properties = DecodeProperties(r, PropertyContext::Suback);
  p.reason_codes = ReadReasonCodes(r);
  return p;
}

std::uint8_t EncodeBody(const Unsubscribe& p, wire::Writer& w) {
  CheckPacketId(p.packet_id, w);
  if (p.topic_filters.empty()) w.Fail("UNSUBSCRIBE without a topic filter");
  w.U16(p.packet_id);
  EncodeProperties(w, p.properties, PropertyContext::Unsubscribe);
  for (const std::string& f : p.topic_filters) {
    if (f.empty()) w.Fail("empty topic filter");
    w.Utf8(f, "topic filter");
  }
  return 0x02;
}

Unsubscribe DecodeUnsubscribe(wire::Reader& r) {
  Unsubscribe p;
  p.packet_id = ReadPacketId(r);
  p.properties = DecodeProperties(r, PropertyContext::Unsubscribe);
  while (r.ok() && !r.empty()) {
    std::string f = r.Utf8();
    if (r.ok() && f.empty()) r.Fail(ReasonCode::MalformedPacket, "empty topic filter");
    p.topic_filters.push_back(std::move(f));
  }
  if (r.ok() && p.topic_filters.empty())
    r.Fail(ReasonCode::ProtocolError, "UNSUBSCRIBE without a topic filter");
  return p;
}

std::uint8_t EncodeBody(const Unsuback& p, wire::Writer& w) {
  CheckPacketId(p.packet_id, w);
  w.U16(p.packet_id);
  EncodeProperties(w, p.properties, PropertyContext::Unsuback);
  WriteReasonCodes(p.reason_codes, w);
  return 0;
}

Unsuback DecodeUnsuback(wire::Reader& r) {
  Unsuback p;
  p.packet_id = ReadPacketId(r);
  p.properties = DecodeProperties(r, PropertyContext::Unsuback);
  p.reason_codes = ReadReasonCodes(r);
  return p;
}

}  // namespace halvern::mqtt5::detail
