// Structured log forms of requests. Secrets stay out: the pre-signed form fields and the encrypted
// environment (only its size is shown).
#include "logging/decoded_env.h"
#include "model/request.h"

namespace halvern::model {
namespace {

template <typename T>
logging::Attr attrOf(std::string key, const std::optional<T>& r) {
  if (!r) return logging::Attr(std::move(key), "<nil>");
  return logging::Attr(std::move(key), r->LogValue());
}

logging::Group mapGroup(const StringMap& m) {
  logging::Group g;
  g.reserve(m.size());
  for (const auto& [k, v] : m) g.emplace_back(k, v);
  return g;
}

}  // namespace

logging::Group PreSignedOutputData::LogValue() const { return {{"url", URL}}; }

logging::Group PermissionRequest::LogValue() const {
  return {
      {"name", Name},       {"permissionId", ID}, {"resourceType", ResourceType},
      {"action", Action},   {"isDraft", Draft},   {"scriptUrl", ScriptURL},
      {"version", Version}, {"hash", Hash},       {"timeout", ScriptTimeout},
  };
}

template <typename Tag>
logging::Group SingleActionRequest<Tag>::LogValue() const {
  return {
      {"name", Name}, {"resourceType", ResourceType}, {"action", Action}, {"scriptUrl", ScriptURL},
      {"hash", Hash}, {"timeout", ScriptTimeout},
  };
}

template logging::Group SingleActionRequest<ScanTag>::LogValue() const;
template logging::Group SingleActionRequest<RotateTag>::LogValue() const;
template logging::Group SingleActionRequest<VerificationTag>::LogValue() const;

logging::Group UploadRequest::LogValue() const {
  return {{"action", Action}, {"filename", Filename}, attrOf("outputUrl", OutputURL)};
}

logging::Group Request::LogValue() const {
  const StringMap& env = logging::LogDecodedEnvironment() ? DecodedEnvironment() : Environment;
  return {
      {"messageId", MessageID},         {"category", Category},
      attrOf("permission", Permission), attrOf("scan", Scan),
      attrOf("rotate", Rotate),         attrOf("verification", Verification),
      attrOf("upload", Upload),         {"errorLogUrl", ErrorLogURL},
      {"environment", mapGroup(env)},   {"encryptedEnvironmentCount", EncryptedEnvironment.size()},
  };
}

}  // namespace halvern::model
