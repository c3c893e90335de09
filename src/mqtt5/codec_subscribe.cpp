// SUBSCRIBE, SUBACK, UNSUBSCRIBE and UNSUBACK.

#include "mqtt5/codec_internal.h"

namespace halvern::mqtt5::detail {
namespace {

// Translates SUBSCRIBE, UNSUBSCRIBE and their acknowledgements to and from bytes. All four bodies
// start with a non-zero packet identifier and properties, followed by a list that carries no
// count: it runs to the end of the body, so the decoders loop until the reader is empty or has
// failed. The requests must list at least one entry, while the acknowledgements may list none.
// Encoders keep writing after a broken rule and rely on the caller to check the writer's error.
constexpr std::uint8_t kNoLocal = 0x04;
constexpr std::uint8_t kRetainAsPublished = 0x08;
// The options byte holds the QoS in bits 0 and 1 and retain handling in bits 4 and 5: QoS 1, no
// local and retain handling 2 give 0x01 | 0x04 | 0x20 = 0x25.
constexpr std::uint8_t kRetainHandlingShift = 4;

void checkPacketId(std::uint16_t id, wire::Writer& w) {
  if (id == 0) w.Fail("packet identifier 0");
}

std::uint16_t readPacketId(wire::Reader& r) {
  const std::uint16_t id = r.U16();
  // A read that failed is not also reported as identifier 0.
  if (r.Ok() && id == 0) r.Fail(ReasonCode::MalformedPacket, "packet identifier 0");
  return id;
}

// One byte per code up to the end of the body. Whether the number of codes matches the request is
// not checked here.
std::vector<ReasonCode> readReasonCodes(wire::Reader& r) {
  std::vector<ReasonCode> codes;
  while (r.Ok() && !r.Empty()) codes.push_back(static_cast<ReasonCode>(r.U8()));
  return codes;
}

void writeReasonCodes(const std::vector<ReasonCode>& codes, wire::Writer& w) {
  for (ReasonCode c : codes) w.U8(static_cast<std::uint8_t>(c));
}

}  // namespace

std::uint8_t EncodeBody(const Subscribe& p, wire::Writer& w) {
  checkPacketId(p.packetId, w);
  if (p.subscriptions.empty()) w.Fail("SUBSCRIBE without a subscription");
  w.U16(p.packetId);
  EncodeProperties(w, p.properties, PropertyContext::Subscribe);
  for (const Subscription& s : p.subscriptions) {
    if (s.topicFilter.empty()) w.Fail("empty topic filter");
    // Values the masks or shifts below would distort are refused here: retain handling 4 would be
    // masked to 0, and a QoS of 4 would set the no local bit.
    if (s.maxQos > QoS::ExactlyOnce || s.retainHandling > 2) w.Fail("invalid subscription options");
    w.Utf8(s.topicFilter, "topic filter");
    std::uint8_t options = static_cast<std::uint8_t>(s.maxQos);
    if (s.noLocal) options |= kNoLocal;
    if (s.retainAsPublished) options |= kRetainAsPublished;
    options |= static_cast<std::uint8_t>((s.retainHandling & 0x03) << kRetainHandlingShift);
    w.U8(options);
  }
  return 0x02;
}

Subscribe DecodeSubscribe(wire::Reader& r) {
  Subscribe p;
  p.packetId = readPacketId(r);
  p.properties = DecodeProperties(r, PropertyContext::Subscribe);
  while (r.Ok() && !r.Empty()) {
    Subscription s;
    s.topicFilter = r.Utf8();
    const std::uint8_t options = r.U8();
    // Leaves before judging options that may not have been read, so an entry cut short is neither
    // checked nor added.
    if (!r.Ok()) break;
    // Bits 6 and 7 must be zero: 0x40 is refused, while 0x25 passes.
    if ((options & 0xC0) != 0) r.Fail(ReasonCode::MalformedPacket, "reserved subscription option bits set");
    if ((options & 0x03) == 3) r.Fail(ReasonCode::MalformedPacket, "subscription QoS 3");
    s.maxQos = static_cast<QoS>(options & 0x03);
    s.noLocal = (options & kNoLocal) != 0;
    s.retainAsPublished = (options & kRetainAsPublished) != 0;
    s.retainHandling = static_cast<std::uint8_t>((options >> kRetainHandlingShift) & 0x03);
    if (s.retainHandling == 3) r.Fail(ReasonCode::MalformedPacket, "retain handling 3");
    if (s.topicFilter.empty()) r.Fail(ReasonCode::MalformedPacket, "empty topic filter");
    // An entry refused just above is still added; the loop then ends on the reader's error, and
    // Decode drops the packet.
    p.subscriptions.push_back(std::move(s));
  }
  // The Ok test matters: after a failure in the first entry the list is empty too, and that
  // failure is the one to report.
  if (r.Ok() && p.subscriptions.empty())
    r.Fail(ReasonCode::ProtocolError, "SUBSCRIBE without a subscription");
  return p;
}

std::uint8_t EncodeBody(const Suback& p, wire::Writer& w) {
  checkPacketId(p.packetId, w);
  w.U16(p.packetId);
  EncodeProperties(w, p.properties, PropertyContext::Suback);
  // An empty list writes nothing, and the decoder accepts such a body.
  writeReasonCodes(p.reasonCodes, w);
  return 0;
}

// A SUBACK or UNSUBACK without reason codes is accepted: some servers send one.
Suback DecodeSuback(wire::Reader& r) {
  Suback p;
  p.packetId = readPacketId(r);
  p.properties = DecodeProperties(r, PropertyContext::Suback);
  p.reasonCodes = readReasonCodes(r);
  return p;
}

std::uint8_t EncodeBody(const Unsubscribe& p, wire::Writer& w) {
  checkPacketId(p.packetId, w);
  // An empty list would otherwise encode to a body that DecodeUnsubscribe refuses.
  if (p.topicFilters.empty()) w.Fail("UNSUBSCRIBE without a topic filter");
  w.U16(p.packetId);
  EncodeProperties(w, p.properties, PropertyContext::Unsubscribe);
  // Filters follow each other directly, with no options byte between them as in SUBSCRIBE.
  for (const std::string& f : p.topicFilters) {
    if (f.empty()) w.Fail("empty topic filter");
    w.Utf8(f, "topic filter");
  }
  return 0x02;
}

Unsubscribe DecodeUnsubscribe(wire::Reader& r) {
  Unsubscribe p;
  p.packetId = readPacketId(r);
  p.properties = DecodeProperties(r, PropertyContext::Unsubscribe);
  while (r.Ok() && !r.Empty()) {
    std::string f = r.Utf8();
    // Each filter that was read takes up bytes even when empty, so the loop moves forward; an
    // empty one is refused.
    if (r.Ok() && f.empty()) r.Fail(ReasonCode::MalformedPacket, "empty topic filter");
    p.topicFilters.push_back(std::move(f));
  }
  // Reached with an empty list and no error only if the body ended right after the properties.
  if (r.Ok() && p.topicFilters.empty())
    r.Fail(ReasonCode::ProtocolError, "UNSUBSCRIBE without a topic filter");
  return p;
}

std::uint8_t EncodeBody(const Unsuback& p, wire::Writer& w) {
  checkPacketId(p.packetId, w);
  w.U16(p.packetId);
  EncodeProperties(w, p.properties, PropertyContext::Unsuback);
  writeReasonCodes(p.reasonCodes, w);
  return 0;
}

Unsuback DecodeUnsuback(wire::Reader& r) {
  Unsuback p;
  p.packetId = readPacketId(r);
  p.properties = DecodeProperties(r, PropertyContext::Unsuback);
  // Shares its reader with SUBACK, so the codes are taken as plain bytes and not checked against
  // those an UNSUBACK may carry.
  p.reasonCodes = readReasonCodes(r);
  return p;
}

}  // namespace halvern::mqtt5::detail
