// Text forms of requests: what a request looks like when formatted into a message or an error.
#include <fmt/format.h>

#include "logging/decoded_env.h"
#include "model/log_form.h"
#include "model/request.h"
#include "util/redact_url.h"

namespace halvern::model {
namespace {

// Gives an absent record a nil marker instead of dereferencing it; used for the sub-requests and
// for an upload's output URL.
template <typename T>
std::string textOf(const std::optional<T>& r) {
  return r ? r->String() : std::string("<nil>");
}

}  // namespace

// Doubled braces are fmt's escape for a literal one, so this prints &{URL:...}. The form fields
// are left out.
std::string PreSignedOutputData::String() const { return fmt::format("&{{URL:{}}}", util::RedactURL(url)); }

// Values stand without names, so their order is the only key to them.
std::string PermissionRequest::String() const {
  return fmt::format("&{{{} {} {} {} {} {} {} {} {}}}", name, id, resourceType, action, draft,
                     util::RedactURL(scriptURL), version, hash, scriptTimeout);
}

template <typename Tag>
std::string SingleActionRequest<Tag>::String() const {
  return fmt::format("&{{{} {} {} {} {} {}}}", name, resourceType, action, util::RedactURL(scriptURL), hash,
                     scriptTimeout);
}

// The template body is visible only in this source file, so each tag needs its instantiation here;
// without it, callers elsewhere fail to link.
template std::string SingleActionRequest<ScanTag>::String() const;
template std::string SingleActionRequest<RotateTag>::String() const;
template std::string SingleActionRequest<VerificationTag>::String() const;

std::string UploadRequest::String() const {
  return fmt::format("&{{{} {} {}}}", action, filename, textOf(outputURL));
}

// The logging switch picks the decoded environment or the one held in the request. Encrypted
// entries show only as a count, so two of them print as redacted:2.
std::string Request::String() const {
  const StringMap& env = logging::LogDecodedEnvironment() ? DecodedEnvironment() : environment;
  return fmt::format(
      "Request{{messageId={}, category={}, permission={}, scan={}, rotate={}, verification={}, upload={}, "
      "errorLogUrl={}, environment={}, encryptedEnvironment=<redacted:{}>}}",
      messageID, category, textOf(permission), textOf(scan), textOf(rotate), textOf(verification),
      textOf(upload), util::RedactURL(errorLogURL), log_form::MapText(env), encryptedEnvironment.size());
}

}  // namespace halvern::model
