#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace halvern::model {

// The envelope of every MQTT payload and of the bootstrap answer.
struct EncryptedPayload {
  std::string cipherText{};
};

// {"ciphertext_payload":"..."}
std::string EncodeEncryptedPayload(const EncryptedPayload& payload);
util::Result<EncryptedPayload> DecodeEncryptedPayload(std::string_view json);

}  // namespace halvern::model
