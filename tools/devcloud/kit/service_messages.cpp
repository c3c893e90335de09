/*
 * Seals what goes to a client's broker and opens what comes back, using the two keys held in an
 * IssuedClient. A request is encrypted whole and wrapped in an envelope, while an environment
 * value is encrypted alone and stays bare text inside the request. Opening reverses this in order:
 * envelope, message, response, then credential. Each failing step returns at once with its own
 * label on the error.
 */
#include "kit/service_messages.h"

#include "model/encrypted_payload.h"

namespace halvern::devkit {

util::Result<std::string> SealRequest(const IssuedClient& client, const std::string& requestJson) {
  auto sealed = client.messageSecurer->Encrypt(requestJson);
  if (!sealed) return util::Wrap("seal request", sealed.error());
  return model::EncodeEncryptedPayload({.cipherText = *sealed});
}

util::Result<std::string> SealEnvironmentValue(const IssuedClient& client, const std::string& value) {
  auto sealed = client.credentialSecurer->Encrypt(value);
  if (!sealed) return util::Wrap("seal environment value", sealed.error());
  return *sealed;
}

util::Result<OpenedResponse> OpenResponse(const IssuedClient& client, const std::string& payload) {
  auto envelope = model::DecodeEncryptedPayload(payload);
  if (!envelope) return util::Wrap("read envelope", envelope.error());
  auto plaintext = client.messageSecurer->Decrypt(envelope->cipherText);
  if (!plaintext) return util::Wrap("open envelope", plaintext.error());
  auto response = model::DecodeResponse(*plaintext);
  if (!response) return util::Wrap("read response", response.error());
  OpenedResponse out;
  out.response = std::move(*response);
  // A credential that fails to open drops the decoded response too, so the caller gets only the
  // error.
  if (!out.response.credential.empty()) {
    auto credential = client.credentialSecurer->Decrypt(out.response.credential);
    if (!credential) return util::Wrap("open credential", credential.error());
    out.credential = std::move(*credential);
  }
  return out;
}

}  // namespace halvern::devkit
