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
  return Struct().Field("URL", "url", util::RedactURL(URL)).Done();
}

logging::Rendered PermissionRequest::LogValue() const {
  return Struct()
      .Field("Name", "name", Name)
      .Field("ID", "permissionId", ID)
      .Field("ResourceType", "resourceType", ResourceType)
      .Field("Action", "action", Action)
      .Field("Draft", "isDraft", Draft)
      .Field("ScriptURL", "scriptUrl", util::RedactURL(ScriptURL))
      .Field("Version", "version", Version)
      .Field("Hash", "hash", Hash)
      .Field("ScriptTimeout", "timeout", ScriptTimeout)
      .Done();
}

template <typename Tag>
logging::Rendered SingleActionRequest<Tag>::LogValue() const {
  return Struct()
      .Field("Name", "name", Name)
      .Field("ResourceType", "resourceType", ResourceType)
      .Field("Action", "action", Action)
      .Field("ScriptURL", "scriptUrl", util::RedactURL(ScriptURL))
      .Field("Hash", "hash", Hash)
      .Field("ScriptTimeout", "timeout", ScriptTimeout)
      .Done();
}

template logging::Rendered SingleActionRequest<ScanTag>::LogValue() const;
template logging::Rendered SingleActionRequest<RotateTag>::LogValue() const;
template logging::Rendered SingleActionRequest<VerificationTag>::LogValue() const;

logging::Rendered UploadRequest::LogValue() const {
  return Struct()
      .Field("Action", "action", Action)
      .Field("Filename", "filename", Filename)
      .Optional("OutputURL", "outputUrl", OutputURL)
      .Done();
}

logging::Group Request::LogValue() const {
  const StringMap& env = logging::LogDecodedEnvironment() ? DecodedEnvironment() : Environment;
  return {
      {"messageId", MessageID},
      {"category", Category},
      {"permission", ValueOf(Permission)},
      {"scan", ValueOf(Scan)},
      {"rotate", ValueOf(Rotate)},
      {"verification", ValueOf(Verification)},
      {"upload", ValueOf(Upload)},
      {"errorLogUrl", util::RedactURL(ErrorLogURL)},
      {"environment", log_form::MapValue(env)},
      {"encryptedEnvironmentCount", EncryptedEnvironment.size()},
  };
}

}  // namespace halvern::model
