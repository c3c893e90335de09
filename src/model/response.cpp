/*
 * Renders a response as log text, log attributes and JSON, and reads the JSON back. Both log forms
 * take the error detail from one helper that hides script output, while the JSON carries the
 * detail and the credential in full. Fields outside the JSON, such as errorDetailFromStdOut, hold
 * their defaults after decoding.
 */
#include "model/response.h"

#include <fmt/format.h>

#include "model/json_read.h"

namespace halvern::model {
namespace {

// A 120-byte detail taken from standard output is replaced by a note giving its 120 bytes; other
// details pass unchanged.
std::string loggedDetail(const Response& r) {
  if (!r.errorDetailFromStdOut) return r.errorDetail;
  return fmt::format("<standard output, {} bytes>", r.errorDetail.size());
}

}  // namespace

std::string Response::String() const {
  return fmt::format(
      "Response(messageId={}, clientId={}, action={}, status={}, credential=REDACTED, errorReason={}, "
      "errorDetail={}, filename={})",
      messageID, clientID, action, ToString(status), ToString(errorReason), loggedDetail(*this), filename);
}

logging::Group Response::LogValue() const {
  return {
      {"messageId", messageID},
      {"clientId", clientID},
      {"action", action},
      {"status", ToString(status)},
      {"errorReason", ToString(errorReason)},
      {"errorDetail", loggedDetail(*this)},
      {"filename", filename},
  };
}

// The ID and the status are written even when the rest is empty. Insertion order is the key order,
// so status has to stay between action and credential.
std::string EncodeResponse(const Response& r) {
  json_detail::OrderedJson j{{"message_id", r.messageID}};
  if (!r.clientID.empty()) j["client_id"] = r.clientID;
  if (!r.action.empty()) j["action"] = r.action;
  j["status"] = ToString(r.status);
  if (!r.credential.empty()) j["credential"] = r.credential;
  if (r.errorReason != ErrorReason::None) j["error_reason"] = ToString(r.errorReason);
  if (!r.errorDetail.empty()) j["error_detail"] = r.errorDetail;
  if (!r.filename.empty()) j["filename"] = r.filename;
  return json_detail::Dump(j);
}

util::Result<Response> DecodeResponse(std::string_view json) {
  return json_detail::Decode<Response>(json, [](const json_detail::Json& doc) {
    const json_detail::ObjectReader r(doc, "");
    Response resp;
    // The enums arrive as text and are parsed only after the reads, so a value of the wrong type
    // is reported before an unknown name.
    std::string status, reason;
    r.Get("message_id", resp.messageID);
    r.Get("client_id", resp.clientID);
    r.Get("action", resp.action);
    r.Get("status", status);
    r.Get("credential", resp.credential);
    r.Get("error_reason", reason);
    r.Get("error_detail", resp.errorDetail);
    r.Get("filename", resp.filename);
    const auto s = ParseStatus(status);
    // The callback returns a plain Response, so a failure has to leave it as an exception.
    if (!s) throw json_detail::DecodeError("field \"status\": unknown status");
    // The encoder leaves this key out for ErrorReason::None, so the text parsed here is empty for
    // such a response.
    const auto e = ParseErrorReason(reason);
    if (!e) throw json_detail::DecodeError("field \"error_reason\": unknown reason");
    resp.status = *s;
    resp.errorReason = *e;
    return resp;
  });
}

}  // namespace halvern::model
