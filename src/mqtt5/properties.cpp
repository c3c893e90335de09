/*
 * Converts between MQTT property lists on the wire and the Properties struct, with one table of
 * allowed identifiers per context serving both directions. Decoding reads a length, then takes
 * identifiers and values from a sub-reader, checking that each identifier is known, allowed and
 * not wrongly repeated before its value is read. Encoding builds the list in a separate body
 * first, because the length goes ahead of it. Failures are recorded on the reader or writer rather
 * than returned, so a caller must check there before using the result.
 */
#include "mqtt5/properties.h"

#include <fmt/format.h>

#include <initializer_list>

namespace halvern::mqtt5 {
namespace {

using Id = PropertyId;

// Gives each identifier the bit of its own number. The shifted one must be 64 bits wide: the
// highest identifier isKnown() accepts, 0x2A, is bit 42.
constexpr std::uint64_t mask(std::initializer_list<Id> ids) {
  std::uint64_t mask = 0;
  for (Id id : ids) mask |= std::uint64_t{1} << static_cast<unsigned>(id);
  return mask;
}

// The table behind both decoding and encoding. A new identifier needs a place here as well as in
// isKnown(), decodeOne() and EncodeProperties(); left out here, it is refused in both directions.
std::uint64_t allowed(PropertyContext context) {
  switch (context) {
    case PropertyContext::Connect:
      return mask({Id::SessionExpiryInterval, Id::ReceiveMaximum, Id::MaximumPacketSize,
                   Id::TopicAliasMaximum, Id::RequestResponseInformation, Id::RequestProblemInformation,
                   Id::UserProperty, Id::AuthenticationMethod, Id::AuthenticationData});
    case PropertyContext::Will:
      return mask({Id::WillDelayInterval, Id::PayloadFormatIndicator, Id::MessageExpiryInterval,
                   Id::ContentType, Id::ResponseTopic, Id::CorrelationData, Id::UserProperty});
    case PropertyContext::Connack:
      return mask({Id::SessionExpiryInterval, Id::ReceiveMaximum, Id::MaximumQoS, Id::RetainAvailable,
                   Id::MaximumPacketSize, Id::AssignedClientIdentifier, Id::TopicAliasMaximum,
                   Id::ReasonString, Id::UserProperty, Id::WildcardSubscriptionAvailable,
                   Id::SubscriptionIdentifierAvailable, Id::SharedSubscriptionAvailable, Id::ServerKeepAlive,
                   Id::ResponseInformation, Id::ServerReference, Id::AuthenticationMethod,
                   Id::AuthenticationData});
    case PropertyContext::Publish:
      return mask({Id::PayloadFormatIndicator, Id::MessageExpiryInterval, Id::TopicAlias, Id::ResponseTopic,
                   Id::CorrelationData, Id::UserProperty, Id::SubscriptionIdentifier, Id::ContentType});
    case PropertyContext::PublishAck:
    case PropertyContext::Suback:
    case PropertyContext::Unsuback:
      return mask({Id::ReasonString, Id::UserProperty});
    case PropertyContext::Subscribe:
      return mask({Id::SubscriptionIdentifier, Id::UserProperty});
    case PropertyContext::Unsubscribe:
      return mask({Id::UserProperty});
    case PropertyContext::Disconnect:
      return mask({Id::SessionExpiryInterval, Id::ReasonString, Id::UserProperty, Id::ServerReference});
    case PropertyContext::Auth:
      return mask({Id::AuthenticationMethod, Id::AuthenticationData, Id::ReasonString, Id::UserProperty});
  }
  // Reached only with a value outside the enumeration; the empty mask then allows nothing.
  return 0;
}

// Topic Alias, 0x23, is bit 35: set in the Publish mask, so the shift leaves 1 in the lowest
// place; clear in the Connect mask, so the result is false. The identifier must be below 64 for
// the shift to be defined.
bool isAllowed(PropertyContext context, Id id) {
  return (allowed(context) >> static_cast<unsigned>(id)) & 1U;
}

// Only records the failure. The value helpers still return what they read, and the loop in
// DecodeProperties() ends at its next r.Ok() test.
void protocolError(wire::Reader& r, std::string message) {
  r.Fail(ReasonCode::ProtocolError, std::move(message));
}

// Properties whose value is 0 or 1.
std::uint8_t flag(wire::Reader& r, Id id) {
  const std::uint8_t v = r.U8();
  // A failed read is left alone, so a truncated list keeps its own error and is not reported as a
  // bad value.
  if (r.Ok() && v > 1)
    protocolError(r, fmt::format("property 0x{:02X} has value {}, not 0 or 1", int(id), v));
  return v;
}

// The value is read while the arguments are evaluated, so r.Ok() already reflects that read when
// the body runs. Used where 0 has no valid meaning.
template <typename T>
T nonZero(wire::Reader& r, Id id, T v) {
  if (r.Ok() && v == 0) protocolError(r, fmt::format("property 0x{:02X} must not be 0", int(id)));
  return v;
}

// Expects an identifier that passed isKnown(). With no default case, another one would consume no
// value, and its value bytes would then be taken for the next identifier.
void decodeOne(wire::Reader& r, Id id, Properties& p) {
  switch (id) {
    case Id::PayloadFormatIndicator:
      p.payloadFormatIndicator = flag(r, id);
      break;
    case Id::MessageExpiryInterval:
      p.messageExpiryInterval = r.U32();
      break;
    case Id::ContentType:
      p.contentType = r.Utf8();
      break;
    case Id::ResponseTopic:
      p.responseTopic = r.Utf8();
      break;
    case Id::CorrelationData:
      p.correlationData = r.Binary();
      break;
    case Id::SubscriptionIdentifier:
      // Appended rather than assigned, since one PUBLISH may carry several of these.
      p.subscriptionIdentifiers.push_back(nonZero(r, id, r.VarInt()));
      break;
    case Id::SessionExpiryInterval:
      p.sessionExpiryInterval = r.U32();
      break;
    case Id::AssignedClientIdentifier:
      p.assignedClientIdentifier = r.Utf8();
      break;
    case Id::ServerKeepAlive:
      p.serverKeepAlive = r.U16();
      break;
    case Id::AuthenticationMethod:
      p.authenticationMethod = r.Utf8();
      break;
    case Id::AuthenticationData:
      p.authenticationData = r.Binary();
      break;
    case Id::RequestProblemInformation:
      p.requestProblemInformation = flag(r, id);
      break;
    case Id::WillDelayInterval:
      p.willDelayInterval = r.U32();
      break;
    case Id::RequestResponseInformation:
      p.requestResponseInformation = flag(r, id);
      break;
    case Id::ResponseInformation:
      p.responseInformation = r.Utf8();
      break;
    case Id::ServerReference:
      p.serverReference = r.Utf8();
      break;
    case Id::ReasonString:
      p.reasonString = r.Utf8();
      break;
    case Id::ReceiveMaximum:
      p.receiveMaximum = nonZero(r, id, r.U16());
      break;
    case Id::TopicAliasMaximum:
      // 0 is valid here, unlike for Receive Maximum: it says that topic aliases are not accepted.
      p.topicAliasMaximum = r.U16();
      break;
    case Id::TopicAlias:
      p.topicAlias = nonZero(r, id, r.U16());
      break;
    case Id::MaximumQoS:
      // The property can only say 0 or 1; support for QoS 2 is expressed by leaving it out.
      p.maximumQos = flag(r, id);
      break;
    case Id::RetainAvailable:
      p.retainAvailable = flag(r, id);
      break;
    case Id::UserProperty: {
      // Two separate statements fix the order, name before value. As arguments of one call the two
      // reads could run in either order.
      std::string key = r.Utf8();
      std::string value = r.Utf8();
      p.userProperties.emplace_back(std::move(key), std::move(value));
      break;
    }
    case Id::MaximumPacketSize:
      p.maximumPacketSize = nonZero(r, id, r.U32());
      break;
    case Id::WildcardSubscriptionAvailable:
      p.wildcardSubscriptionAvailable = flag(r, id);
      break;
    case Id::SubscriptionIdentifierAvailable:
      p.subscriptionIdentifierAvailable = flag(r, id);
      break;
    case Id::SharedSubscriptionAvailable:
      p.sharedSubscriptionAvailable = flag(r, id);
      break;
  }
}

// Works on the raw number, before the cast to Id and before any shift by it, because the wire can
// carry numbers far beyond 63. Gaps such as 0x04 are refused too.
bool isKnown(std::uint32_t id) {
  switch (id) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x08:
    case 0x09:
    case 0x0B:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x15:
    case 0x16:
    case 0x17:
    case 0x18:
    case 0x19:
    case 0x1A:
    case 0x1C:
    case 0x1F:
    case 0x21:
    case 0x22:
    case 0x23:
    case 0x24:
    case 0x25:
    case 0x26:
    case 0x27:
    case 0x28:
    case 0x29:
    case 0x2A:
      return true;
    default:
      return false;
  }
}

}  // namespace

Properties DecodeProperties(wire::Reader& reader, PropertyContext context) {
  Properties p;
  const std::uint32_t length = reader.VarInt();
  // The properties are read through their own reader, so the end of the list, not the end of the
  // packet, ends the loop.
  wire::Reader r = reader.Sub(length);
  std::uint64_t seen = 0;
  while (r.Ok() && !r.Empty()) {
    const std::uint32_t raw = r.VarInt();
    if (!r.Ok()) break;
    if (!isKnown(raw)) {
      r.Fail(ReasonCode::MalformedPacket, fmt::format("unknown property 0x{:02X}", raw));
      break;
    }
    const auto id = static_cast<Id>(raw);
    if (!isAllowed(context, id)) {
      protocolError(r, fmt::format("property 0x{:02X} not allowed here", raw));
      break;
    }
    // isKnown() has limited raw to at most 0x2A, so the shift stays within 64 bits.
    const std::uint64_t bit = std::uint64_t{1} << raw;
    // Two Subscription Identifiers, 0x0B, are both kept in a PUBLISH; in a SUBSCRIBE the second
    // finds bit 11 already set and fails as a duplicate.
    const bool repeatable =
        id == Id::UserProperty || (id == Id::SubscriptionIdentifier && context == PropertyContext::Publish);
    if ((seen & bit) != 0 && !repeatable) {
      protocolError(r, fmt::format("duplicate property 0x{:02X}", raw));
      break;
    }
    seen |= bit;
    decodeOne(r, id, p);
  }
  // The sub-reader holds its own error; without this copy the caller's reader would not show it.
  // The p returned then holds only what was decoded before the failure.
  if (const auto& error = r.Error()) reader.Fail(error->reason, error->message);
  return p;
}

namespace {

// Writes the properties of p in identifier order into w, refusing those the context forbids.
class PropertyWriter {
 public:
  PropertyWriter(wire::Writer& w, PropertyContext context) : w_(w), context_(context) {}

  // Writes the identifier and returns true only if the context allows it. On false the caller must
  // not write the value, which would otherwise stand in the body without an identifier.
  bool Start(Id id) {
    if (!isAllowed(context_, id)) {
      w_.Fail(fmt::format("property 0x{:02X} not allowed here", int(id)));
      return false;
    }
    w_.U8(static_cast<std::uint8_t>(id));
    return true;
  }
  // Presence decides, not the value: Retain Available set to 0 is written as 0x25 0x00, while an
  // empty optional writes nothing.
  void Byte(Id id, const std::optional<std::uint8_t>& v) {
    if (v && Start(id)) w_.U8(*v);
  }
  void U16(Id id, const std::optional<std::uint16_t>& v) {
    if (v && Start(id)) w_.U16(*v);
  }
  void U32(Id id, const std::optional<std::uint32_t>& v) {
    if (v && Start(id)) w_.U32(*v);
  }
  void Utf8(Id id, const std::optional<std::string>& v) {
    if (v && Start(id)) w_.Utf8(*v, "property");
  }
  void Binary(Id id, const std::optional<std::string>& v) {
    if (v && Start(id)) w_.Binary(*v, "property");
  }

 private:
  // Held by reference, so the writer must outlive this object.
  wire::Writer& w_;
  PropertyContext context_;
};

}  // namespace

void EncodeProperties(wire::Writer& writer, const Properties& p, PropertyContext context) {
  wire::Writer body;
  PropertyWriter pw(body, context);
  pw.Byte(Id::PayloadFormatIndicator, p.payloadFormatIndicator);
  pw.U32(Id::MessageExpiryInterval, p.messageExpiryInterval);
  pw.Utf8(Id::ContentType, p.contentType);
  pw.Utf8(Id::ResponseTopic, p.responseTopic);
  pw.Binary(Id::CorrelationData, p.correlationData);
  // The context table cannot express a count, so the limit is checked here. In a PUBLISH several
  // are fine, and elsewhere Start() refuses the first.
  if (context == PropertyContext::Subscribe && p.subscriptionIdentifiers.size() > 1) {
    body.Fail("SUBSCRIBE takes at most one subscription identifier");
  }
  for (std::uint32_t sid : p.subscriptionIdentifiers) {
    if (sid == 0) body.Fail("subscription identifier 0");
    if (pw.Start(Id::SubscriptionIdentifier)) body.VarInt(sid);
  }
  pw.U32(Id::SessionExpiryInterval, p.sessionExpiryInterval);
  pw.Utf8(Id::AssignedClientIdentifier, p.assignedClientIdentifier);
  pw.U16(Id::ServerKeepAlive, p.serverKeepAlive);
  pw.Utf8(Id::AuthenticationMethod, p.authenticationMethod);
  pw.Binary(Id::AuthenticationData, p.authenticationData);
  pw.Byte(Id::RequestProblemInformation, p.requestProblemInformation);
  pw.U32(Id::WillDelayInterval, p.willDelayInterval);
  pw.Byte(Id::RequestResponseInformation, p.requestResponseInformation);
  pw.Utf8(Id::ResponseInformation, p.responseInformation);
  pw.Utf8(Id::ServerReference, p.serverReference);
  pw.Utf8(Id::ReasonString, p.reasonString);
  pw.U16(Id::ReceiveMaximum, p.receiveMaximum);
  pw.U16(Id::TopicAliasMaximum, p.topicAliasMaximum);
  pw.U16(Id::TopicAlias, p.topicAlias);
  pw.Byte(Id::MaximumQoS, p.maximumQos);
  pw.Byte(Id::RetainAvailable, p.retainAvailable);
  // Stands between 0x25 and 0x27 to keep identifier order; the pairs themselves keep the order
  // they have in p.
  for (const auto& [key, value] : p.userProperties) {
    if (pw.Start(Id::UserProperty)) {
      body.Utf8(key, "user property name");
      body.Utf8(value, "user property value");
    }
  }
  pw.U32(Id::MaximumPacketSize, p.maximumPacketSize);
  pw.Byte(Id::WildcardSubscriptionAvailable, p.wildcardSubscriptionAvailable);
  pw.Byte(Id::SubscriptionIdentifierAvailable, p.subscriptionIdentifierAvailable);
  pw.Byte(Id::SharedSubscriptionAvailable, p.sharedSubscriptionAvailable);

  // Checked before anything goes to writer, so a refused property leaves no partial list there.
  if (const auto& error = body.Error()) {
    writer.Fail(*error);
    return;
  }
  // Payload Format Indicator 1 alone gives a body of 0x01 0x01, so 0x02 0x01 0x01 is written. With
  // no properties the length 0 is still written.
  writer.VarInt(static_cast<std::uint32_t>(body.Written().size()));
  writer.Raw(body.Written());
}

}  // namespace halvern::mqtt5
