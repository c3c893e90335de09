#pragma once

// Bounds-checked reading and writing of the MQTT data representations (integers, variable byte
// integers, UTF-8 strings, binary data). Both keep the first error and turn every later call
// into a no-op, so a decoder can read a run of fields and check once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mqtt5/codec.h"

namespace halvern::mqtt5::wire {

// Well-formed UTF-8 without U+0000 and without surrogates, as MQTT strings must be.
bool ValidMqttUtf8(std::string_view text);

// Bytes a variable byte integer of this value takes (1..4); values above the maximum give 0.
std::size_t VarIntSize(std::uint32_t value);

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint8_t U8();
  std::uint16_t U16();
  std::uint32_t U32();
  std::uint32_t VarInt();
  std::string Utf8();    // two-byte length, then checked UTF-8
  std::string Binary();  // two-byte length, then bytes
  std::string Rest();    // everything left
  // A reader over the next n bytes (this reader moves past them).
  Reader Sub(std::size_t n);

  std::size_t Remaining() const { return Ok() ? bytes_.size() - pos_ : 0; }
  bool Empty() const { return Remaining() == 0; }
  bool Ok() const { return !error_.has_value(); }
  const std::optional<DecodeError>& Error() const { return error_; }

  // Records the first error; later ones are dropped.
  void Fail(ReasonCode reason, std::string message);
  // Fails with MalformedPacket unless every byte was read.
  void ExpectEnd(std::string_view what);

 private:
  bool need(std::size_t n, std::string_view what);

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::optional<DecodeError> error_;
};

class Writer {
 public:
  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v);
  void U32(std::uint32_t v);
  void VarInt(std::uint32_t v);
  void Utf8(std::string_view text, std::string_view what);
  void Binary(std::string_view data, std::string_view what);
  void Raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void Raw(std::string_view bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

  void Fail(std::string message);
  bool Ok() const { return !error_.has_value(); }
  const std::optional<std::string>& Error() const { return error_; }
  Bytes& Written() { return out_; }

 private:
  Bytes out_;
  std::optional<std::string> error_;
};

}  // namespace halvern::mqtt5::wire
