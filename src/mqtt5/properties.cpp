#include "mqtt5/properties.h"

#include <fmt/format.h>

#include <initializer_list>

namespace halvern::mqtt5 {
namespace {

using Id = PropertyId;

constexpr std::uint64_t Mask(std::initializer_list<Id> ids) {
  std::uint64_t mask = 0;
  for (Id id : ids) mask |= std::uint64_t{1} << static_cast<unsigned>(id);
  return mask;
}

std::uint64_t Allowed(PropertyContext context) {
  switch (context) {
    case PropertyContext::Connect:
      return Mask({Id::SessionExpiryInterval, Id::ReceiveMaximum, Id::MaximumPacketSize,
                   Id::TopicAliasMaximum, Id::RequestResponseInformation, Id::RequestProblemInformation,
                   Id::UserProperty, Id::AuthenticationMethod, Id::AuthenticationData});
    case PropertyContext::Will:
      return Mask({Id::WillDelayInterval, Id::PayloadFormatIndicator, Id::MessageExpiryInterval,
                   Id::ContentType, Id::ResponseTopic, Id::CorrelationData, Id::UserProperty});
    case PropertyContext::Connack:
      return Mask({Id::SessionExpiryInterval, Id::ReceiveMaximum, Id::MaximumQoS, Id::RetainAvailable,
                   Id::MaximumPacketSize, Id::AssignedClientIdentifier, Id::TopicAliasMaximum,
                   Id::ReasonString, Id::UserProperty, Id::WildcardSubscriptionAvailable,
                   Id::SubscriptionIdentifierAvailable, Id::SharedSubscriptionAvailable, Id::ServerKeepAlive,
                   Id::ResponseInformation, Id::ServerReference, Id::AuthenticationMethod,
                   Id::AuthenticationData});
    case PropertyContext::Publish:
      return Mask({Id::PayloadFormatIndicator, Id::MessageExpiryInterval, Id::TopicAlias, Id::ResponseTopic,
                   Id::CorrelationData, Id::UserProperty, Id::SubscriptionIdentifier, Id::ContentType});
    case PropertyContext::PublishAck:
    case PropertyContext::Suback:
    case PropertyContext::Unsuback:
      return Mask({Id::ReasonString, Id::UserProperty});
    case PropertyContext::Subscribe:
      return Mask({Id::SubscriptionIdentifier, Id::UserProperty});
    case PropertyContext::Unsubscribe:
      return Mask({Id::UserProperty});
    case PropertyContext::Disconnect:
      return Mask({Id::SessionExpiryInterval, Id::ReasonString, Id::UserProperty, Id::ServerReference});
    case PropertyContext::Auth:
      return Mask({Id::AuthenticationMethod, Id::AuthenticationData, Id::ReasonString, Id::UserProperty});
  }
  return 0;
}

bool IsAllowed(PropertyContext context, Id id) {
  return (Allowed(context) >> static_cast<unsigned>(id)) & 1U;
}

void ProtocolError(wire::Reader& r, std::string message) {
  r.Fail(ReasonCode::ProtocolError, std::move(message));
}

// Properties whose value is 0 or 1.
std::uint8_t Flag(wire::Reader& r, Id id) {
  const std::uint8_t v = r.U8();
  if (r.ok() && v > 1)
    ProtocolError(r, fmt::format("property 0x{:02X} has value {}, not 0 or 1", int(id), v));
  return v;
}

template <typename T>
T NonZero(wire::Reader& r, Id id, T v) {
  if (r.ok() && v == 0) ProtocolError(r, fmt::format("property 0x{:02X} must not be 0", int(id)));
  return v;
}

void DecodeOne(wire::Reader& r, Id id, Properties& p) {
  switch (id) {
    case Id::PayloadFormatIndicator:
      p.payload_format_indicator = Flag(r, id);
      break;
    case Id::MessageExpiryInterval:
      p.message_expiry_interval = r.U32();
      break;
    case Id::ContentType:
      p.content_type = r.Utf8();
      break;
    case Id::ResponseTopic:
      p.response_topic = r.Utf8();
      break;
    case Id::CorrelationData:
      p.correlation_data = r.Binary();
      break;
    case Id::SubscriptionIdentifier:
      p.subscription_identifiers.push_back(NonZero(r, id, r.VarInt()));
      break;
    case Id::SessionExpiryInterval:
      p.session_expiry_interval = r.U32();
      break;
    case Id::AssignedClientIdentifier:
      p.assigned_client_identifier = r.Utf8();
      break;
    case Id::ServerKeepAlive:
      p.server_keep_alive = r.U16();
      break;
    case Id::AuthenticationMethod:
      p.authentication_method = r.Utf8();
      break;
    case Id::AuthenticationData:
      p.authentication_data = r.Binary();
      break;
    case Id::RequestProblemInformation:
      p.request_problem_information = Flag(r, id);
      break;
    case Id::WillDelayInterval:
      p.will_delay_interval = r.U32();
      break;
    case Id::RequestResponseInformation:
      p.request_response_information = Flag(r, id);
      break;
    case Id::ResponseInformation:
      p.response_information = r.Utf8();
      break;
    case Id::ServerReference:
      p.server_reference = r.Utf8();
      break;
    case Id::ReasonString:
      p.reason_string = r.Utf8();
      break;
    case Id::ReceiveMaximum:
      p.receive_maximum = NonZero(r, id, r.U16());
      break;
    case Id::TopicAliasMaximum:
      p.topic_alias_maximum = r.U16();
      break;
    case Id::TopicAlias:
      p.topic_alias = NonZero(r, id, r.U16());
      break;
    case Id::MaximumQoS:
      p.maximum_qos = Flag(r, id);
      break;
    case Id::RetainAvailable:
      p.retain_available = Flag(r, id);
      break;
    case Id::UserProperty: {
      std::string key = r.Utf8();
      std::string value = r.Utf8();
      p.user_properties.emplace_back(std::move(key), std::move(value));
      break;
    }
    case Id::MaximumPacketSize:
      p.maximum_packet_size = NonZero(r, id, r.U32());
      break;
    case Id::WildcardSubscriptionAvailable:
      p.wildcard_subscription_available = Flag(r, id);
      break;
    case Id::SubscriptionIdentifierAvailable:
      p.subscription_identifier_available = Flag(r, id);
      break;
    case Id::SharedSubscriptionAvailable:
      p.shared_subscription_available = Flag(r, id);
      break;
  }
}

bool IsKnown(std::uint32_t id) {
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
  wire::Reader r = reader.Sub(length);
  std::uint64_t seen = 0;
  while (r.ok() && !r.empty()) {
    const std::uint32_t raw = r.VarInt();
    if (!r.ok()) break;
    if (!IsKnown(raw)) {
      r.Fail(ReasonCode::MalformedPacket, fmt::format("unknown property 0x{:02X}", raw));
      break;
    }
    const auto id = static_cast<Id>(raw);
    if (!IsAllowed(context, id)) {
      ProtocolError(r, fmt::format("property 0x{:02X} not allowed here", raw));
      break;
    }
    const std::uint64_t bit = std::uint64_t{1} << raw;
    const bool repeatable =
        id == Id::UserProperty || (id == Id::SubscriptionIdentifier && context == PropertyContext::Publish);
    if ((seen & bit) != 0 && !repeatable) {
      ProtocolError(r, fmt::format("duplicate property 0x{:02X}", raw));
      break;
    }
    seen |= bit;
    DecodeOne(r, id, p);
  }
  if (const auto& error = r.error()) reader.Fail(error->reason, error->message);
  return p;
}

namespace {

// Writes the properties of p in identifier order into w, refusing those the context forbids.
class PropertyWriter {
 public:
  PropertyWriter(wire::Writer& w, PropertyContext context) : w_(w), context_(context) {}

  bool Start(Id id) {
    if (!IsAllowed(context_, id)) {
      w_.Fail(fmt::format("property 0x{:02X} not allowed here", int(id)));
      return false;
    }
    w_.U8(static_cast<std::uint8_t>(id));
    return true;
  }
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
  wire::Writer& w_;
  PropertyContext context_;
};

}  // namespace

void EncodeProperties(wire::Writer& writer, const Properties& p, PropertyContext context) {
  wire::Writer body;
  PropertyWriter pw(body, context);
  pw.Byte(Id::PayloadFormatIndicator, p.payload_format_indicator);
  pw.U32(Id::MessageExpiryInterval, p.message_expiry_interval);
  pw.Utf8(Id::ContentType, p.content_type);
  pw.Utf8(Id::ResponseTopic, p.response_topic);
  pw.Binary(Id::CorrelationData, p.correlation_data);
  if (context == PropertyContext::Subscribe && p.subscription_identifiers.size() > 1) {
    body.Fail("SUBSCRIBE takes at most one subscription identifier");
  }
  for (std::uint32_t sid : p.subscription_identifiers) {
    if (sid == 0) body.Fail("subscription identifier 0");
    if (pw.Start(Id::SubscriptionIdentifier)) body.VarInt(sid);
  }
  pw.U32(Id::SessionExpiryInterval, p.session_expiry_interval);
  pw.Utf8(Id::AssignedClientIdentifier, p.assigned_client_identifier);
  pw.U16(Id::ServerKeepAlive, p.server_keep_alive);
  pw.Utf8(Id::AuthenticationMethod, p.authentication_method);
  pw.Binary(Id::AuthenticationData, p.authentication_data);
  pw.Byte(Id::RequestProblemInformation, p.request_problem_information);
  pw.U32(Id::WillDelayInterval, p.will_delay_interval);
  pw.Byte(Id::RequestResponseInformation, p.request_response_information);
  pw.Utf8(Id::ResponseInformation, p.response_information);
  pw.Utf8(Id::ServerReference, p.server_reference);
  pw.Utf8(Id::ReasonString, p.reason_string);
  pw.U16(Id::ReceiveMaximum, p.receive_maximum);
  pw.U16(Id::TopicAliasMaximum, p.topic_alias_maximum);
  pw.U16(Id::TopicAlias, p.topic_alias);
  pw.Byte(Id::MaximumQoS, p.maximum_qos);
  pw.Byte(Id::RetainAvailable, p.retain_available);
  for (const auto& [key, value] : p.user_properties) {
    if (pw.Start(Id::UserProperty)) {
      body.Utf8(key, "user property name");
      body.Utf8(value, "user property value");
    }
  }
  pw.U32(Id::MaximumPacketSize, p.maximum_packet_size);
  pw.Byte(Id::WildcardSubscriptionAvailable, p.wildcard_subscription_available);
  pw.Byte(Id::SubscriptionIdentifierAvailable, p.subscription_identifier_available);
  pw.Byte(Id::SharedSubscriptionAvailable, p.shared_subscription_available);

  if (const auto& error = body.error()) {
    writer.Fail(*error);
    return;
  }
  writer.VarInt(static_cast<std::uint32_t>(body.bytes().size()));
  writer.Raw(body.bytes());
}

}  // namespace halvern::mqtt5
