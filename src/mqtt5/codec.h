#pragma once

// Encoding and decoding of MQTT 5 packets: pure functions over bytes.
//
// Decoding is strict. Anything the standard calls malformed (truncated fields, a remaining length
// longer than four bytes, an unknown or duplicated property, a property the packet type does not
// allow, invalid UTF-8, reserved flag bits, QoS 3, ...) is an error, and the decoder never reads
// outside the buffer it was given.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "mqtt5/packets.h"
#include "util/error.h"

namespace halvern::mqtt5 {

using Bytes = std::vector<std::uint8_t>;

// The largest remaining length a variable byte integer can express, and so the largest packet
// (1 byte of fixed header, 4 of remaining length) the protocol allows.
inline constexpr std::uint32_t kMaxRemainingLength = 268'435'455;
inline constexpr std::uint32_t kMaxPacketSize = kMaxRemainingLength + 5;

// Appends the packet's bytes to out. Fails, leaving out unchanged, when a field cannot be
// expressed (a string longer than 65535 bytes, invalid UTF-8 in a text field, a property the
// packet type does not allow, QoS 0 with a packet identifier or QoS 1 without one, ...) or when
// the whole packet would be larger than max_packet_size.
util::Status Encode(const Packet& packet, Bytes& out, std::uint32_t maxPacketSize = kMaxPacketSize);
util::Result<Bytes> Encode(const Packet& packet, std::uint32_t maxPacketSize = kMaxPacketSize);
// The same for a PUBLISH, without first copying it into a Packet.
util::Status Encode(const Publish& publish, Bytes& out, std::uint32_t maxPacketSize = kMaxPacketSize);

// Decode outcomes.
struct NeedMore {};  // the buffer holds only the start of a packet
struct Decoded {
  Packet packet;
  std::size_t size = 0;  // bytes the packet took from the front of the buffer
};
struct DecodeError {
  // MalformedPacket, ProtocolError or PacketTooLarge (UnsupportedProtocolVersion for a CONNECT
  // of another version): what to put into the DISCONNECT or CONNACK that refuses it.
  ReasonCode reason = ReasonCode::MalformedPacket;
  std::string message;  // e.g. "PUBLISH: duplicate property 0x02"
};
using DecodeResult = std::variant<NeedMore, Decoded, DecodeError>;

// Decodes the packet at the front of bytes. A packet whose size (fixed header included) exceeds
// max_packet_size is a PacketTooLarge error as soon as its header is known, before its body
// has arrived.
DecodeResult Decode(std::span<const std::uint8_t> bytes, std::uint32_t maxPacketSize = kMaxPacketSize);

}  // namespace halvern::mqtt5
