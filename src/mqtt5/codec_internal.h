#pragma once

// Per-packet body coders behind Encode and Decode. Each EncodeBody writes the variable header and
// payload and returns the low four bits of the fixed header; each DecodeBody reads a complete
// body whose fixed-header flags were already checked.

#include <cstdint>

#include "mqtt5/packets.h"
#include "mqtt5/properties.h"
#include "mqtt5/wire.h"

namespace halvern::mqtt5::detail {

// True when a topic name holds a wildcard character.
bool HasWildcard(std::string_view topic);

std::uint8_t EncodeBody(const Connect& p, wire::Writer& w);
std::uint8_t EncodeBody(const Connack& p, wire::Writer& w);
std::uint8_t EncodeBody(const Publish& p, wire::Writer& w);
std::uint8_t EncodeBody(const Puback& p, wire::Writer& w);
std::uint8_t EncodeBody(const Pubrec& p, wire::Writer& w);
std::uint8_t EncodeBody(const Pubrel& p, wire::Writer& w);
std::uint8_t EncodeBody(const Pubcomp& p, wire::Writer& w);
std::uint8_t EncodeBody(const Subscribe& p, wire::Writer& w);
std::uint8_t EncodeBody(const Suback& p, wire::Writer& w);
std::uint8_t EncodeBody(const Unsubscribe& p, wire::Writer& w);
std::uint8_t EncodeBody(const Unsuback& p, wire::Writer& w);
std::uint8_t EncodeBody(const Pingreq& p, wire::Writer& w);
std::uint8_t EncodeBody(const Pingresp& p, wire::Writer& w);
std::uint8_t EncodeBody(const Disconnect& p, wire::Writer& w);
std::uint8_t EncodeBody(const Auth& p, wire::Writer& w);

Connect DecodeConnect(wire::Reader& r);
Connack DecodeConnack(wire::Reader& r);
Publish DecodePublish(wire::Reader& r, std::uint8_t flags);
PublishAck<PacketType::Puback> DecodePublishAck(wire::Reader& r);  // the layout all four share
Subscribe DecodeSubscribe(wire::Reader& r);
Suback DecodeSuback(wire::Reader& r);
Unsubscribe DecodeUnsubscribe(wire::Reader& r);
Unsuback DecodeUnsuback(wire::Reader& r);
Disconnect DecodeDisconnect(wire::Reader& r);
Auth DecodeAuth(wire::Reader& r);

}  // namespace halvern::mqtt5::detail
