/*
 * Uploads one file as a multipart form POST and reports the outcome. Send reads the whole file
 * before it builds the request, so an unreadable file causes no network traffic. The client
 * streams the answer into RefusalBody, which records the status and asks for the body only when
 * the upload was refused. Send then tells a failed exchange, which carries an error, from a
 * refusal, which carries none.
 */
#include "httpclient/uploader.h"

#include <filesystem>

#include "logging/logger.h"
#include "platform/file_read.h"
#include "util/utf8_path.h"

namespace halvern::httpclient {
namespace {

// Reads the body of a refusal only, for the log; an accepting answer's body is left unread.
class RefusalBody : public ResponseHandler {
 public:
  bool OnHead(const ResponseHead& head) override {
    // Stored before the return, because Refused() decides from it.
    status = head.statusCode;
    return Refused();
  }
  util::Status OnBody(std::string_view chunk) override {
    body.append(chunk);
    return {};
  }
  // A 204 is accepted and a 302 is refused; the initial 0 counts as refused too.
  bool Refused() const { return status < 200 || status > 299; }

  long status = 0;
  std::string body;
};

}  // namespace

UploadResult Uploader::Send(const model::PreSignedOutputData& target, const std::string& path) const {
  std::vector<FormPart> form;
  for (const auto& [name, value] : target.fields) form.push_back(FormPart{.name = name, .data = value});

  auto content = platform::ReadWholeFile(path);
  if (!content) return {false, content.error()};
  form.push_back(FormPart{.name = "file",
                          .data = std::move(*content),
                          .filename = util::ToUtf8(util::FromUtf8(path).filename()),
                          .contentType = "application/octet-stream"});

  auto request = NewRequest("POST", target.url);
  if (!request) return {false, util::Error::Wrap("build upload request", request.error())};
  request->form = std::move(form);

  RefusalBody answer;
  if (auto sent = client_.Stream(*request, answer); !sent) {
    logging::Error("Upload of scan output file failed", {{"file", path}, {"error", sent.error()}});
    return {false, sent.error()};
  }
  if (answer.Refused()) {
    logging::Error("Upload of scan output file failed",
                   {{"status", answer.status}, {"response", answer.body}});
    return {false, std::nullopt};
  }
  return {true, std::nullopt};
}

}  // namespace halvern::httpclient
