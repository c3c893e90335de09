// Structured log forms of requests. A sub-request and the environment are single values, so the
// text format shows each as one readable field. Secrets stay out: the pre-signed form fields and
// the encrypted environment (only its size is shown), and the signed query of pre-signed addresses.
#include "logging/decoded_env.h"
#include "model/log_form.h"
#include "model/request.h"
#include "util/redact_url.h"

namespace halvern::model {

using log_form::Struct;
using log_form::ValueOf;

logging::Rendered PreSignedOutputData::LogValue() const {
  return Struct().Field("URL", "url", util::RedactURL(url)).Done();
}

logging::Rendered PermissionRequest::LogValue() const {
  return Struct()
      .Field("Name", "name", name)
      .Field("ID", "permissionId", id)
      .Field("ResourceType", "resourceType", resourceType)
      .Field("Action", "action", action)
      .Field("Draft", "isDraft", draft)
      .Field("ScriptURL", "scriptUrl", util::RedactURL(scriptURL))
      .Field("Version", "version", version)
      .Field("Hash", "hash", hash)
      .Field("ScriptTimeout", "timeout", scriptTimeout)
      .Done();
}

template <typename Tag>
logging::Rendered SingleActionRequest<Tag>::LogValue() const {
  return Struct()
      .Field("Name", "name", name)
      .Field("ResourceType", "resourceType", resourceType)
      .Field("Action", "action", action)
      .Field("ScriptURL", "scriptUrl", util::RedactURL(scriptURL))
      .Field("Hash", "hash", hash)
      .Field("ScriptTimeout", "timeout", scriptTimeout)
      .Done();
}

template logging::Rendered SingleActionRequest<ScanTag>::LogValue() const;
template logging::Rendered SingleActionRequest<RotateTag>::LogValue() const;
template logging::Rendered SingleActionRequest<VerificationTag>::LogValue() const;

logging::Rendered UploadRequest::LogValue() const {
  return Struct()
      .Field("Action", "action", action)
      .Field("Filename", "filename", filename)
      .Optional("OutputURL", "outputUrl", outputURL)
      .Done();
}

logging::Group Request::LogValue() const {
  const StringMap& env = logging::LogDecodedEnvironment() ? DecodedEnvironment() : environment;
  return {
      {"messageId", messageID},
      {"category", category},
      {"permission", ValueOf(permission)},
      {"scan", ValueOf(scan)},
      {"rotate", ValueOf(rotate)},
      {"verification", ValueOf(verification)},
      {"upload", ValueOf(upload)},
      {"errorLogUrl", util::RedactURL(errorLogURL)},
      {"environment", log_form::MapValue(env)},
      {"encryptedEnvironmentCount", encryptedEnvironment.size()},
  };
}

}  // namespace halvern::model
