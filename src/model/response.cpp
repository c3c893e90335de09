#include "model/response.h"

#include <fmt/format.h>

#include "model/json_read.h"

namespace halvern::model {
namespace {

std::string loggedDetail(const Response& r) {
  if (!r.ErrorDetailFromStdOut) return r.ErrorDetail;
  return fmt::format("<standard output, {} bytes>", r.ErrorDetail.size());
}

}  // namespace

std::string Response::String() const {
  return fmt::format(
      "Response(messageId={}, clientId={}, action={}, status={}, credential=REDACTED, errorReason={}, "
      "errorDetail={}, filename={})",
      MessageID, ClientID, Action, ToString(Status), ToString(ErrorReason), loggedDetail(*this), Filename);
}

logging::Group Response::LogValue() const {
  return {
      {"messageId", MessageID},
      {"clientId", ClientID},
      {"action", Action},
      {"status", ToString(Status)},
      {"errorReason", ToString(ErrorReason)},
      {"errorDetail", loggedDetail(*this)},
      {"filename", Filename},
  };
}

std::string EncodeResponse(const Response& r) {
  json_detail::OrderedJson j{{"message_id", r.MessageID}};
  if (!r.ClientID.empty()) j["client_id"] = r.ClientID;
  if (!r.Action.empty()) j["action"] = r.Action;
  j["status"] = ToString(r.Status);
  if (!r.Credential.empty()) j["credential"] = r.Credential;
  if (r.ErrorReason != ErrorReason::None) j["error_reason"] = ToString(r.ErrorReason);
  if (!r.ErrorDetail.empty()) j["error_detail"] = r.ErrorDetail;
  if (!r.Filename.empty()) j["filename"] = r.Filename;
  return json_detail::Dump(j);
}

util::Result<Response> DecodeResponse(std::string_view json) {
  return json_detail::Decode<Response>(json, [](const json_detail::Json& doc) {
    const json_detail::ObjectReader r(doc, "");
    Response resp;
    std::string status, reason;
    r.Get("message_id", resp.MessageID);
    r.Get("client_id", resp.ClientID);
    r.Get("action", resp.Action);
    r.Get("status", status);
    r.Get("credential", resp.Credential);
    r.Get("error_reason", reason);
    r.Get("error_detail", resp.ErrorDetail);
    r.Get("filename", resp.Filename);
    const auto s = ParseStatus(status);
    if (!s) throw json_detail::DecodeError("field \"status\": unknown status");
    const auto e = ParseErrorReason(reason);
    if (!e) throw json_detail::DecodeError("field \"error_reason\": unknown reason");
    resp.Status = *s;
    resp.ErrorReason = *e;
    return resp;
  });
}

}  // namespace halvern::model
