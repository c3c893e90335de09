// Text forms of requests: what a request looks like when formatted into a message or an error.
#include <fmt/format.h>

#include "logging/decoded_env.h"
#include "model/log_form.h"
#include "model/request.h"
#include "util/redact_url.h"

namespace halvern::model {
namespace {

template <typename T>
std::string textOf(const std::optional<T>& r) {
  return r ? r->String() : std::string("<nil>");
}

}  // namespace

std::string PreSignedOutputData::String() const { return fmt::format("&{{URL:{}}}", util::RedactURL(URL)); }

std::string PermissionRequest::String() const {
  return fmt::format("&{{{} {} {} {} {} {} {} {} {}}}", Name, ID, ResourceType, Action, Draft,
                     util::RedactURL(ScriptURL), Version, Hash, ScriptTimeout);
}

template <typename Tag>
std::string SingleActionRequest<Tag>::String() const {
  return fmt::format("&{{{} {} {} {} {} {}}}", Name, ResourceType, Action, util::RedactURL(ScriptURL), Hash,
                     ScriptTimeout);
}

template std::string SingleActionRequest<ScanTag>::String() const;
template std::string SingleActionRequest<RotateTag>::String() const;
template std::string SingleActionRequest<VerificationTag>::String() const;

std::string UploadRequest::String() const {
  return fmt::format("&{{{} {} {}}}", Action, Filename, textOf(OutputURL));
}

std::string Request::String() const {
  const StringMap& env = logging::LogDecodedEnvironment() ? DecodedEnvironment() : Environment;
  return fmt::format(
      "Request{{messageId={}, category={}, permission={}, scan={}, rotate={}, verification={}, upload={}, "
      "errorLogUrl={}, environment={}, encryptedEnvironment=<redacted:{}>}}",
      MessageID, Category, textOf(Permission), textOf(Scan), textOf(Rotate), textOf(Verification),
      textOf(Upload), util::RedactURL(ErrorLogURL), log_form::MapText(env), EncryptedEnvironment.size());
}

}  // namespace halvern::model
