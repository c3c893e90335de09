// The fixed header, the dispatch to the packet coders, and the packets without a family:
// PINGREQ, PINGRESP, DISCONNECT and AUTH.

#include "mqtt5/codec.h"

#include <fmt/format.h>

#include <type_traits>

#include "mqtt5/codec_internal.h"

namespace halvern::mqtt5 {
namespace detail {
namespace {

// DISCONNECT and AUTH: remaining length 0 means reason code 0 and no properties, 1 means no
// properties.
template <typename P>
P decodeReasonAndProperties(wire::Reader& r, PropertyContext context, std::string_view what) {
  // A default P stands for the shortest body: both early returns hand back p with whatever the
  // bytes left out still at its defaults. A failed read needs no check here, because Decode looks
  // at the reader's error before it uses the packet.
  P p;
  if (r.Empty()) return p;
  p.reason = static_cast<ReasonCode>(r.U8());
  if (r.Empty()) return p;
  p.properties = DecodeProperties(r, context);
  r.ExpectEnd(what);
  return p;
}

template <typename P>
void encodeReasonAndProperties(const P& p, wire::Writer& w, PropertyContext context) {
  // Properties that equal a default-constructed set count as absent, so the body shrinks to one
  // byte or none. Success with properties must still write its reason byte, since the decoder
  // takes the first body byte as the reason.
  const bool noProperties = p.properties == Properties{};
  if (p.reason == ReasonCode::Success && noProperties) return;
  w.U8(static_cast<std::uint8_t>(p.reason));
  if (!noProperties) EncodeProperties(w, p.properties, context);
}

}  // namespace

// Neither ping has a body, so nothing is written and encodePacket sends a remaining length of 0.
std::uint8_t EncodeBody(const Pingreq&, wire::Writer&) { return 0; }
std::uint8_t EncodeBody(const Pingresp&, wire::Writer&) { return 0; }

std::uint8_t EncodeBody(const Disconnect& p, wire::Writer& w) {
  encodeReasonAndProperties(p, w, PropertyContext::Disconnect);
  return 0;
}

std::uint8_t EncodeBody(const Auth& p, wire::Writer& w) {
  encodeReasonAndProperties(p, w, PropertyContext::Auth);
  return 0;
}

Disconnect DecodeDisconnect(wire::Reader& r) {
  return decodeReasonAndProperties<Disconnect>(r, PropertyContext::Disconnect, "DISCONNECT");
}

Auth DecodeAuth(wire::Reader& r) { return decodeReasonAndProperties<Auth>(r, PropertyContext::Auth, "AUTH"); }

}  // namespace detail

namespace {

// The flag bits each packet type must carry; PUBLISH has its own rules.
std::optional<std::string> checkFixedHeader(std::uint8_t type, std::uint8_t flags) {
  // Runs on the first byte alone, before the length has arrived. Refusing 0 here leaves types 1 to
  // 15, each of which has a case in decodeBody.
  if (type == 0) return "reserved packet type 0";
  const auto t = static_cast<PacketType>(type);
  if (t == PacketType::Publish) {
    // Bits 1 and 2 hold the QoS: flags 0x06 give (6 >> 1) & 3 = 3 and are refused, while 0x0B is
    // QoS 1 with DUP and RETAIN. DUP on QoS 0 passes here and is refused later by DecodePublish.
    if (((flags >> 1) & 0x03) == 3) return "PUBLISH with QoS 3";
    return std::nullopt;
  }
  // These three must agree with the EncodeBody overloads that return 0x02; otherwise Decode would
  // refuse what Encode produces.
  const std::uint8_t want =
      (t == PacketType::Pubrel || t == PacketType::Subscribe || t == PacketType::Unsubscribe) ? 0x02 : 0x00;
  if (flags != want) return fmt::format("{} with reserved flags 0x{:X}", PacketTypeName(t), flags);
  return std::nullopt;
}

// The packet returned here may be half filled. Body errors stay in the reader, and the caller must
// check them before using the result.
Packet decodeBody(PacketType type, std::uint8_t flags, wire::Reader& r) {
  using namespace detail;
  switch (type) {
    case PacketType::Connect:
      return DecodeConnect(r);
    case PacketType::Connack:
      return DecodeConnack(r);
    case PacketType::Publish:
      return DecodePublish(r, flags);
    case PacketType::Puback:
      return DecodePublishAck(r);
    case PacketType::Pubrec: {
      // DecodePublishAck returns the PUBACK type for all four acknowledgements, so the other three
      // are rebuilt as their own type. Returned as it is, a PUBREC would land in the Packet
      // variant as a PUBACK.
      auto a = DecodePublishAck(r);
      return Pubrec{a.packetId, a.reason, std::move(a.properties)};
    }
    case PacketType::Pubrel: {
      auto a = DecodePublishAck(r);
      return Pubrel{a.packetId, a.reason, std::move(a.properties)};
    }
    case PacketType::Pubcomp: {
      auto a = DecodePublishAck(r);
      return Pubcomp{a.packetId, a.reason, std::move(a.properties)};
    }
    case PacketType::Subscribe:
      return DecodeSubscribe(r);
    case PacketType::Suback:
      return DecodeSuback(r);
    case PacketType::Unsubscribe:
      return DecodeUnsubscribe(r);
    case PacketType::Unsuback:
      return DecodeUnsuback(r);
    case PacketType::Pingreq:
      // A ping with any body byte is an error, even though its fixed header was acceptable.
      r.ExpectEnd("PINGREQ");
      return Pingreq{};
    case PacketType::Pingresp:
      r.ExpectEnd("PINGRESP");
      return Pingresp{};
    case PacketType::Disconnect:
      return DecodeDisconnect(r);
    case PacketType::Auth:
      return DecodeAuth(r);
  }
  return Pingreq{};  // not reached: the type was checked
}

}  // namespace

namespace {

// Room for the body's fields around the bytes that dominate it.
constexpr std::size_t kBodySlack = 64;

template <typename P>
util::Status encodePacket(const P& p, PacketType type, Bytes& out, std::uint32_t maxPacketSize) {
  // The body goes into its own writer because its length has to be known before the fixed header
  // that precedes it can be written.
  wire::Writer body;
  // Only a PUBLISH reserves ahead: its topic and payload sizes are known, and a large payload
  // would otherwise make the buffer grow repeatedly.
  if constexpr (std::is_same_v<P, Publish>)
    body.Written().reserve(p.topic.size() + p.payload.size() + kBodySlack);
  const std::uint8_t flags = detail::EncodeBody(p, body);
  // The body coders note a failure on the writer and carry on, so this one check covers every
  // field. All failing returns come before the first change to out, which is how out stays
  // unchanged on error.
  if (const auto& error = body.Error()) {
    return util::Fail(fmt::format("encode {}: {}", PacketTypeName(type), *error));
  }
  const std::size_t remaining = body.Written().size();
  if (remaining > kMaxRemainingLength) {
    return util::Fail(fmt::format("encode {}: {} bytes exceed the largest remaining length",
                                  PacketTypeName(type), remaining));
  }
  // Counts the type byte, the length bytes and the body: a body of 200 bytes needs two length
  // bytes, so total is 203. The cast cannot truncate, as remaining was bounded just above.
  const std::size_t total = 1 + wire::VarIntSize(static_cast<std::uint32_t>(remaining)) + remaining;
  if (total > maxPacketSize) {
    return util::Fail(fmt::format("encode {}: packet of {} bytes exceeds the maximum packet size {}",
                                  PacketTypeName(type), total, maxPacketSize));
  }
  out.reserve(out.size() + total);
  out.push_back(static_cast<std::uint8_t>((static_cast<std::uint8_t>(type) << 4) | flags));
  // Writes seven bits at a time, lowest first, with 0x80 marking that more follow. For 321 the
  // first byte is 0x41 | 0x80 = 0xC1, v becomes 2, and the second byte is 0x02. A length of 0
  // still writes one byte, because the test for the end comes after the push.
  for (std::uint32_t v = static_cast<std::uint32_t>(remaining);;) {
    const auto byte = static_cast<std::uint8_t>(v & 0x7F);
    v >>= 7;
    out.push_back(v > 0 ? static_cast<std::uint8_t>(byte | 0x80) : byte);
    if (v == 0) break;
  }
  out.insert(out.end(), body.Written().begin(), body.Written().end());
  return {};
}

}  // namespace

util::Status Encode(const Packet& packet, Bytes& out, std::uint32_t maxPacketSize) {
  const PacketType type = TypeOf(packet);
  // The visit picks the encodePacket instance, and through it the EncodeBody overload, for the
  // alternative the variant holds; the type is passed along for the header byte and the error
  // texts.
  return std::visit([&](const auto& p) { return encodePacket(p, type, out, maxPacketSize); }, packet);
}

util::Status Encode(const Publish& publish, Bytes& out, std::uint32_t maxPacketSize) {
  return encodePacket(publish, PacketType::Publish, out, maxPacketSize);
}

util::Result<Bytes> Encode(const Packet& packet, std::uint32_t maxPacketSize) {
  Bytes out;
  if (auto st = Encode(packet, out, maxPacketSize); !st) return std::unexpected(std::move(st.error()));
  return out;
}

DecodeResult Decode(std::span<const std::uint8_t> bytes, std::uint32_t maxPacketSize) {
  if (bytes.empty()) return NeedMore{};
  const std::uint8_t type = bytes[0] >> 4;
  const std::uint8_t flags = bytes[0] & 0x0F;
  if (auto bad = checkFixedHeader(type, flags)) return DecodeError{ReasonCode::MalformedPacket, *bad};

  std::uint32_t remaining = 0;
  std::size_t pos = 1;
  for (int k = 0;; ++k) {
    // Tested before asking for more bytes, so four length bytes that all have the high bit set are
    // refused at once, without waiting for a fifth.
    if (k == 4) return DecodeError{ReasonCode::MalformedPacket, "remaining length longer than 4 bytes"};
    if (pos >= bytes.size()) return NeedMore{};
    const std::uint8_t b = bytes[pos++];
    // Undoes the loop in encodePacket: 0xC1 0x02 gives 0x41 + (2 << 7) = 321. The largest shift is
    // 21, so the value stays within 28 bits.
    remaining |= static_cast<std::uint32_t>(b & 0x7F) << (7 * k);
    if ((b & 0x80) == 0) {
      // A final zero byte adds nothing: 0x80 0x00 would be a two-byte 0. A lone 0x00 is the proper
      // form of 0, hence k > 0.
      if (k > 0 && b == 0)
        return DecodeError{ReasonCode::MalformedPacket, "remaining length not in its shortest form"};
      break;
    }
  }
  const std::size_t total = pos + remaining;
  // Must stay ahead of the completeness check; after it, a caller would have to buffer the whole
  // oversized packet before it was refused.
  if (total > maxPacketSize) {
    return DecodeError{
        ReasonCode::PacketTooLarge,
        fmt::format("packet of {} bytes exceeds the maximum packet size {}", total, maxPacketSize)};
  }
  if (bytes.size() < total) return NeedMore{};

  // The reader sees this body only, so a wrong inner length cannot run into the next packet in the
  // buffer, and Empty and ExpectEnd refer to the end of this packet.
  wire::Reader reader(bytes.subspan(pos, remaining));
  Packet packet = decodeBody(static_cast<PacketType>(type), flags, reader);
  if (const auto& error = reader.Error()) {
    DecodeError e = *error;
    e.message = fmt::format("{}: {}", PacketTypeName(static_cast<PacketType>(type)), e.message);
    return e;
  }
  return Decoded{std::move(packet), total};
}

}  // namespace halvern::mqtt5
