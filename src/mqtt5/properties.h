#pragma once

// Property lists: which properties each packet allows, and their encoding.

#include <cstdint>

#include "mqtt5/packets.h"
#include "mqtt5/wire.h"

namespace halvern::mqtt5 {

// Where a property list stands; each place allows its own set of properties.
enum class PropertyContext {
  Connect,
  Will,
  Connack,
  Publish,
  PublishAck,  // PUBACK, PUBREC, PUBREL, PUBCOMP
  Subscribe,
  Suback,
  Unsubscribe,
  Unsuback,
  Disconnect,
  Auth,
};

// Reads a property length and the properties it covers. Unknown identifiers and truncation are
// malformed; a property the context does not allow, a repeated property (other than User Property
// and, in PUBLISH, Subscription Identifier) and an out-of-range value are protocol errors.
Properties DecodeProperties(wire::Reader& reader, PropertyContext context);

// Writes the property length and the properties, in identifier order.
void EncodeProperties(wire::Writer& writer, const Properties& properties, PropertyContext context);

}  // namespace halvern::mqtt5
