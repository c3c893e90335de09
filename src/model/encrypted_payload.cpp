/*
 * Wraps a ciphertext in a JSON object with one member and unwraps it again, without decrypting it
 * or checking its content.
 */
#include "model/encrypted_payload.h"

#include "model/json_read.h"

namespace halvern::model {

std::string EncodeEncryptedPayload(const EncryptedPayload& payload) {
  return json_detail::Dump(json_detail::OrderedJson{{"ciphertext_payload", payload.cipherText}});
}

util::Result<EncryptedPayload> DecodeEncryptedPayload(std::string_view json) {
  return json_detail::Decode<EncryptedPayload>(json, [](const json_detail::Json& doc) {
    EncryptedPayload p;
    // A missing or null member still succeeds and leaves cipherText empty.
    json_detail::ObjectReader(doc, "").Get("ciphertext_payload", p.cipherText);
    return p;
  });
}

}  // namespace halvern::model
