/*
 * Formats a finished SendReport, either as aligned text for a person or as one JSON object. Both
 * forms split first on whether a response came, and add the upload and error log only when the
 * report holds them. The readable form leaves out empty fields, while the JSON form writes the
 * full set of response keys so that a program can rely on them. Both print the credential in its
 * opened form.
 */
#include "send_report.h"

#include <fmt/format.h>

namespace halvern::devcloud {
namespace {

// Width of the label column. With the two leading spaces, values start after 16 characters; a
// longer label is not cut but pushes its value to the right.
constexpr std::size_t kLabelWidth = 14;

// "  label         value", later lines of the value under its first.
std::string field(const std::string& label, std::string value) {
  while (!value.empty() && value.back() == '\n') value.pop_back();
  // Matches the width of the label column, so "a\nb" puts b directly under a. Trailing newlines
  // are removed first, or the field would end in an indented blank line.
  const std::string indent(2 + kLabelWidth, ' ');
  std::string out = fmt::format("  {:<{}}", label, kLabelWidth);
  for (char c : value) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out + "\n";
}

// Indents every line by four spaces. The text "a\nb\n" leaves a stray indent after its last
// newline, which the trimming removes together with trailing blank lines. Empty text comes out as
// a bare newline.
std::string block(const std::string& text) {
  std::string out = "    ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
  return out + "\n";
}

}  // namespace

std::string ReadableReport(const SendReport& report) {
  std::string out = fmt::format("{} sent to {} as {}\n", report.what, report.clientID, report.messageID);
  // Without a response nothing else is printed, and the code below may dereference report.response
  // freely.
  if (!report.response) {
    out += fmt::format("no response within {} s\n", report.waitLimitSeconds);
    out +=
        "  The broker answers nothing that it cannot open (a request sealed with a key it does not\n"
        "  hold, or no longer holds) and nothing that expired on the way; its log tells which.\n";
    return out;
  }
  const auto& r = report.response->response;
  out += fmt::format("response from {} after {:.1f} s\n", report.respondedBy.value_or("?"),
                     static_cast<double>(report.waited.count()) / 1000.0);
  out += field("status", std::string(model::ToString(r.status)));
  if (r.errorReason != model::ErrorReason::None)
    out += field("error_reason", std::string(model::ToString(r.errorReason)));
  if (!r.errorDetail.empty()) out += field("error_detail", r.errorDetail);
  // The sealed text decides whether there is a credential to show; the opened one is printed.
  if (!r.credential.empty()) out += field("credential", report.response->credential);
  if (!r.filename.empty()) out += field("filename", r.filename);
  if (report.upload) {
    out += "arrived at the storage endpoint:\n";
    for (const auto& [name, value] : (*report.upload)["fields"].items())
      out += field("field", name + " = " + value.get<std::string>());
    if (report.upload->contains("file")) {
      const auto& file = (*report.upload)["file"];
      out += field("file", fmt::format("{} ({} bytes)", file["filename"].get<std::string>(),
                                       file["size"].get<std::size_t>()));
    }
    if (report.uploadContent) out += block(*report.uploadContent);
  }
  if (report.errorLog) {
    out += "error output delivered to the error log address:\n";
    // An error log that arrived empty differs from none at all, so it is shown as "(empty)" and
    // not as a blank line.
    out += block(report.errorLog->empty() ? "(empty)" : *report.errorLog);
  }
  return out;
}

std::string JsonReport(const SendReport& report) {
  // The list of name and value pairs becomes a JSON object, and ordered_json prints keys in the
  // order in which they are added here.
  nlohmann::ordered_json j{{"message_id", report.messageID}, {"sent_to", report.clientID}};
  if (!report.response) {
    // The key is present but null, so a reader can test it directly; responded_by and seconds are
    // left out in this case.
    j["response"] = nullptr;
  } else {
    const auto& r = report.response->response;
    j["responded_by"] = report.respondedBy.value_or("");
    j["seconds"] = static_cast<double>(report.waited.count()) / 1000.0;
    j["response"] = {{"message_id", r.messageID},
                     {"client_id", r.clientID},
                     {"action", r.action},
                     {"status", model::ToString(r.status)},
                     {"credential", report.response->credential},
                     {"error_reason", model::ToString(r.errorReason)},
                     {"error_detail", r.errorDetail},
                     {"filename", r.filename}};
  }
  if (report.upload) {
    j["upload"] = *report.upload;
    // The content is added to the copy inside j; the report's own record stays as it was.
    if (report.uploadContent) j["upload"]["content"] = *report.uploadContent;
  }
  if (report.errorLog) j["error_log"] = *report.errorLog;
  // Script output need not be UTF-8.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace halvern::devcloud
