#pragma once

// The MQTT 5 control packets as plain values. Binary fields (payload, password, correlation and
// authentication data) are held in std::string: bytes, not text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace halvern::mqtt5 {

enum class PacketType : std::uint8_t {
  Connect = 1,
  Connack = 2,
  Publish = 3,
  Puback = 4,
  Pubrec = 5,
  Pubrel = 6,
  Pubcomp = 7,
  Subscribe = 8,
  Suback = 9,
  Unsubscribe = 10,
  Unsuback = 11,
  Pingreq = 12,
  Pingresp = 13,
  Disconnect = 14,
  Auth = 15,
};

// "PUBLISH", "SUBACK", ...
std::string_view PacketTypeName(PacketType type);

enum class QoS : std::uint8_t { AtMostOnce = 0, AtLeastOnce = 1, ExactlyOnce = 2 };

// Reason codes. Several share a value (0x00 is Success, Normal disconnection and Granted QoS 0).
// A decoded packet may carry a value not named here; it is kept as it came.
enum class ReasonCode : std::uint8_t {
  Success = 0x00,
  NormalDisconnection = 0x00,
  GrantedQoS0 = 0x00,
  GrantedQoS1 = 0x01,
  GrantedQoS2 = 0x02,
  DisconnectWithWillMessage = 0x04,
  NoMatchingSubscribers = 0x10,
  NoSubscriptionExisted = 0x11,
  ContinueAuthentication = 0x18,
  ReAuthenticate = 0x19,
  UnspecifiedError = 0x80,
  MalformedPacket = 0x81,
  ProtocolError = 0x82,
  ImplementationSpecificError = 0x83,
  UnsupportedProtocolVersion = 0x84,
  ClientIdentifierNotValid = 0x85,
  BadUserNameOrPassword = 0x86,
  NotAuthorized = 0x87,
  ServerUnavailable = 0x88,
  ServerBusy = 0x89,
  Banned = 0x8A,
  ServerShuttingDown = 0x8B,
  BadAuthenticationMethod = 0x8C,
  KeepAliveTimeout = 0x8D,
  SessionTakenOver = 0x8E,
  TopicFilterInvalid = 0x8F,
  TopicNameInvalid = 0x90,
  PacketIdentifierInUse = 0x91,
  PacketIdentifierNotFound = 0x92,
  ReceiveMaximumExceeded = 0x93,
  TopicAliasInvalid = 0x94,
  PacketTooLarge = 0x95,
  MessageRateTooHigh = 0x96,
  QuotaExceeded = 0x97,
  AdministrativeAction = 0x98,
  PayloadFormatInvalid = 0x99,
  RetainNotSupported = 0x9A,
  QoSNotSupported = 0x9B,
  UseAnotherServer = 0x9C,
  ServerMoved = 0x9D,
  SharedSubscriptionsNotSupported = 0x9E,
  ConnectionRateExceeded = 0x9F,
  MaximumConnectTime = 0xA0,
  SubscriptionIdentifiersNotSupported = 0xA1,
  WildcardSubscriptionsNotSupported = 0xA2,
};

// Codes of 0x80 and above report a failure.
constexpr bool IsFailure(ReasonCode code) { return static_cast<std::uint8_t>(code) >= 0x80; }

// A readable name for log lines, e.g. "not authorized"; "unknown" for values not named above.
std::string_view ReasonCodeName(ReasonCode code);

// Property identifiers.
enum class PropertyId : std::uint8_t {
  PayloadFormatIndicator = 0x01,
  MessageExpiryInterval = 0x02,
  ContentType = 0x03,
  ResponseTopic = 0x08,
  CorrelationData = 0x09,
  SubscriptionIdentifier = 0x0B,
  SessionExpiryInterval = 0x11,
  AssignedClientIdentifier = 0x12,
  ServerKeepAlive = 0x13,
  AuthenticationMethod = 0x15,
  AuthenticationData = 0x16,
  RequestProblemInformation = 0x17,
  WillDelayInterval = 0x18,
  RequestResponseInformation = 0x19,
  ResponseInformation = 0x1A,
  ServerReference = 0x1C,
  ReasonString = 0x1F,
  ReceiveMaximum = 0x21,
  TopicAliasMaximum = 0x22,
  TopicAlias = 0x23,
  MaximumQoS = 0x24,
  RetainAvailable = 0x25,
  UserProperty = 0x26,
  MaximumPacketSize = 0x27,
  WildcardSubscriptionAvailable = 0x28,
  SubscriptionIdentifierAvailable = 0x29,
  SharedSubscriptionAvailable = 0x2A,
};

using UserProperty = std::pair<std::string, std::string>;

// Every property of every packet. Each packet type allows only some of them (the codec refuses
// others, both when encoding and when decoding); an empty optional means "absent".
struct Properties {
  std::optional<std::uint8_t> payloadFormatIndicator;  // 0 bytes, 1 UTF-8
  std::optional<std::uint32_t> messageExpiryInterval;  // seconds
  std::optional<std::string> contentType;
  std::optional<std::string> responseTopic;
  std::optional<std::string> correlationData;          // binary
  std::vector<std::uint32_t> subscriptionIdentifiers;  // several in PUBLISH, at most one in SUBSCRIBE
  std::optional<std::uint32_t> sessionExpiryInterval;  // seconds
  std::optional<std::string> assignedClientIdentifier;
  std::optional<std::uint16_t> serverKeepAlive;  // seconds
  std::optional<std::string> authenticationMethod;
  std::optional<std::string> authenticationData;  // binary
  std::optional<std::uint8_t> requestProblemInformation;
  std::optional<std::uint32_t> willDelayInterval;  // seconds
  std::optional<std::uint8_t> requestResponseInformation;
  std::optional<std::string> responseInformation;
  std::optional<std::string> serverReference;
  std::optional<std::string> reasonString;
  std::optional<std::uint16_t> receiveMaximum;
  std::optional<std::uint16_t> topicAliasMaximum;
  std::optional<std::uint16_t> topicAlias;
  std::optional<std::uint8_t> maximumQos;
  std::optional<std::uint8_t> retainAvailable;
  std::vector<UserProperty> userProperties;  // any number, order kept
  std::optional<std::uint32_t> maximumPacketSize;
  std::optional<std::uint8_t> wildcardSubscriptionAvailable;
  std::optional<std::uint8_t> subscriptionIdentifierAvailable;
  std::optional<std::uint8_t> sharedSubscriptionAvailable;

  bool operator==(const Properties&) const = default;
};

struct Will {
  QoS qos = QoS::AtMostOnce;
  bool retain = false;
  std::string topic;
  std::string payload;    // binary
  Properties properties;  // will properties

  bool operator==(const Will&) const = default;
};

struct Connect {
  std::string clientId;
  bool cleanStart = false;
  std::uint16_t keepAlive = 0;  // seconds; 0 turns keep-alive off
  std::optional<std::string> username;
  std::optional<std::string> password;  // binary
  std::optional<Will> will;
  Properties properties;

  bool operator==(const Connect&) const = default;
};

struct Connack {
  bool sessionPresent = false;
  ReasonCode reason = ReasonCode::Success;
  Properties properties;

  bool operator==(const Connack&) const = default;
};

struct Publish {
  bool dup = false;
  QoS qos = QoS::AtMostOnce;
  bool retain = false;
  std::string topic;
  std::uint16_t packetId = 0;  // only with QoS 1 and 2
  Properties properties;
  std::string payload;  // binary

  bool operator==(const Publish&) const = default;
};

// PUBACK, PUBREC, PUBREL and PUBCOMP share one layout. On the wire the reason code and the
// properties may be left off (remaining length 2 means Success and no properties).
template <PacketType kType>
struct PublishAck {
  static constexpr PacketType kPacketType = kType;
  std::uint16_t packetId = 0;
  ReasonCode reason = ReasonCode::Success;
  Properties properties;

  bool operator==(const PublishAck&) const = default;
};
using Puback = PublishAck<PacketType::Puback>;
using Pubrec = PublishAck<PacketType::Pubrec>;
using Pubrel = PublishAck<PacketType::Pubrel>;
using Pubcomp = PublishAck<PacketType::Pubcomp>;

struct Subscription {
  std::string topicFilter;
  QoS maxQos = QoS::AtMostOnce;
  bool noLocal = false;
  bool retainAsPublished = false;
  std::uint8_t retainHandling = 0;  // 0, 1 or 2

  bool operator==(const Subscription&) const = default;
};

struct Subscribe {
  std::uint16_t packetId = 0;
  Properties properties;
  std::vector<Subscription> subscriptions;  // at least one

  bool operator==(const Subscribe&) const = default;
};

struct Suback {
  std::uint16_t packetId = 0;
  Properties properties;
  std::vector<ReasonCode> reasonCodes;  // one per subscription, in order

  bool operator==(const Suback&) const = default;
};

struct Unsubscribe {
  std::uint16_t packetId = 0;
  Properties properties;
  std::vector<std::string> topicFilters;  // at least one

  bool operator==(const Unsubscribe&) const = default;
};

struct Unsuback {
  std::uint16_t packetId = 0;
  Properties properties;
  std::vector<ReasonCode> reasonCodes;

  bool operator==(const Unsuback&) const = default;
};

struct Pingreq {
  bool operator==(const Pingreq&) const = default;
};
struct Pingresp {
  bool operator==(const Pingresp&) const = default;
};

// Remaining length 0 on the wire means Normal disconnection and no properties.
struct Disconnect {
  ReasonCode reason = ReasonCode::NormalDisconnection;
  Properties properties;

  bool operator==(const Disconnect&) const = default;
};

// Remaining length 0 on the wire means Success and no properties.
struct Auth {
  ReasonCode reason = ReasonCode::Success;
  Properties properties;

  bool operator==(const Auth&) const = default;
};

// The alternatives are in the order of their packet type numbers (index + 1 == type).
using Packet = std::variant<Connect, Connack, Publish, Puback, Pubrec, Pubrel, Pubcomp, Subscribe, Suback,
                            Unsubscribe, Unsuback, Pingreq, Pingresp, Disconnect, Auth>;

inline PacketType TypeOf(const Packet& packet) { return static_cast<PacketType>(packet.index() + 1); }

}  // namespace halvern::mqtt5
