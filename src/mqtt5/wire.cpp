/*
 * Decodes and encodes MQTT's binary fields, integers in big-endian order. Reader moves through a
 * span it does not own, which must outlive it, and asks need before touching any byte; after an
 * error its reads give zero or empty values, so results count only if Ok() holds at the end.
 * Writer appends to its own buffer, whose content is to be used only while Ok() holds.
 */
#include "mqtt5/wire.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace halvern::mqtt5::wire {

bool ValidMqttUtf8(std::string_view text) {
  for (std::size_t i = 0, length = 0; i < text.size(); i += length) {
    if (text[i] == '\0' || util::DecodeUTF8(text.substr(i), length) == util::kInvalidRune) return false;
  }
  return true;
}

// Each byte carries seven bits, so the limits are powers of 128: 127 takes one byte, 128 takes
// two.
std::size_t VarIntSize(std::uint32_t value) {
  if (value < 128) return 1;
  if (value < 16'384) return 2;
  if (value < 2'097'152) return 3;
  if (value <= kMaxRemainingLength) return 4;
  return 0;
}

void Reader::Fail(ReasonCode reason, std::string message) {
  if (!error_) error_ = DecodeError{reason, std::move(message)};
}

bool Reader::need(std::size_t n, std::string_view what) {
  if (!Ok()) return false;
  // pos_ never passes the size, so this subtraction cannot wrap, whereas pos_ + n could for a huge
  // n.
  if (bytes_.size() - pos_ < n) {
    Fail(ReasonCode::MalformedPacket, fmt::format("truncated {}", what));
    return false;
  }
  return true;
}

std::uint8_t Reader::U8() {
  if (!need(1, "byte")) return 0;
  return bytes_[pos_++];
}

std::uint16_t Reader::U16() {
  if (!need(2, "two-byte integer")) return 0;
  const auto v = static_cast<std::uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
  pos_ += 2;
  return v;
}

std::uint32_t Reader::U32() {
  if (!need(4, "four-byte integer")) return 0;
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v = (v << 8) | bytes_[pos_++];
  return v;
}

std::uint32_t Reader::VarInt() {
  std::uint32_t value = 0;
  for (int k = 0; k < 4; ++k) {
    if (!need(1, "variable byte integer")) return 0;
    const std::uint8_t b = bytes_[pos_++];
    // Low seven bits first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
    value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * k);
    if ((b & 0x80) == 0) {
      // A last byte of zero adds nothing, so 0x80 0x00 is refused as a two-byte form of 0; a lone
      // 0x00 is valid.
      if (k > 0 && b == 0) {
        Fail(ReasonCode::MalformedPacket, "variable byte integer not in its shortest form");
        return 0;
      }
      return value;
    }
  }
  Fail(ReasonCode::MalformedPacket, "variable byte integer longer than 4 bytes");
  return 0;
}

std::string Reader::Binary() {
  const std::uint16_t len = U16();
  // If U16 failed, len is 0, but need still refuses because the error is set.
  if (!need(len, "string or binary data")) return {};
  std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), len);
  pos_ += len;
  return s;
}

std::string Reader::Utf8() {
  std::string s = Binary();
  if (Ok() && !ValidMqttUtf8(s)) {
    Fail(ReasonCode::MalformedPacket, "invalid UTF-8 string");
    return {};
  }
  return s;
}

std::string Reader::Rest() {
  if (!Ok()) return {};
  std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), bytes_.size() - pos_);
  pos_ = bytes_.size();
  return s;
}

// The sub-reader starts with this reader's error if there is one, but its own later errors do not
// come back here, so the caller must check both.
Reader Reader::Sub(std::size_t n) {
  if (!need(n, "field")) {
    Reader failed({});
    failed.error_ = error_;
    return failed;
  }
  Reader sub(bytes_.subspan(pos_, n));
  pos_ += n;
  return sub;
}

void Reader::ExpectEnd(std::string_view what) {
  if (Ok() && pos_ != bytes_.size()) {
    Fail(ReasonCode::MalformedPacket, fmt::format("{} bytes left over after {}", bytes_.size() - pos_, what));
  }
}

void Writer::U16(std::uint16_t v) {
  out_.push_back(static_cast<std::uint8_t>(v >> 8));
  out_.push_back(static_cast<std::uint8_t>(v));
}

void Writer::U32(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
}

void Writer::VarInt(std::uint32_t v) {
  if (v > kMaxRemainingLength) {
    Fail(fmt::format("value {} too large for a variable byte integer", v));
    return;
  }
  // Tests at the end so that 0 still writes one byte; 300 writes 0xAC, then 0x02.
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v > 0) b |= 0x80;
    out_.push_back(b);
  } while (v > 0);
}

void Writer::Binary(std::string_view data, std::string_view what) {
  // Refused before anything is written: cast to 16 bits, a length of 65536 would become 0.
  if (data.size() > 0xFFFF) {
    Fail(fmt::format("{} is {} bytes long, more than 65535", what, data.size()));
    return;
  }
  U16(static_cast<std::uint16_t>(data.size()));
  Raw(data);
}

void Writer::Utf8(std::string_view text, std::string_view what) {
  if (!ValidMqttUtf8(text)) {
    Fail(fmt::format("{} is not valid UTF-8", what));
    return;
  }
  Binary(text, what);
}

void Writer::Fail(std::string message) {
  if (!error_) error_ = std::move(message);
}

}  // namespace halvern::mqtt5::wire
