#include "request_builder.h"

#include "broker_config.h"
#include "kit/local_cloud.h"
#include "kit/service_messages.h"
#include "storage_endpoint.h"
#include "util/base64.h"

namespace halvern::devcloud {
namespace {

constexpr std::size_t kIDBytes = 8;
constexpr const char* kSamplePermissionID = "demo-admin";
constexpr std::int64_t kSampleScriptVersion = 1;

template <typename SubRequest>
SubRequest singleAction(const SendOptions& options, const char* defaultName, const char* action) {
  SubRequest sub;
  sub.Name = options.name.empty() ? defaultName : options.name;
  sub.ResourceType = options.resource.empty() ? kSampleResourceType : options.resource;
  sub.Action = action;
  sub.ScriptTimeout = options.timeoutSeconds;
  return sub;
}

model::PermissionRequest permission(const SendOptions& options, const char* action) {
  return {.Name = options.name.empty() ? kSamplePermission : options.name,
          .ID = kSamplePermissionID,
          .ResourceType = options.resource.empty() ? kSampleResourceType : options.resource,
          .Action = action,
          .Version = kSampleScriptVersion,
          .ScriptTimeout = options.timeoutSeconds};
}

}  // namespace

util::Result<BuiltRequest> BuildRequest(const SendOptions& options, const devkit::IssuedClient& client,
                                        int storagePort, const std::string& uploadFile) {
  BuiltRequest out;
  auto& r = out.request;
  r.MessageID = "devcloud-" + KindName(options.kind) + "-" + devkit::RandomHex(kIDBytes);
  switch (options.kind) {
    case Kind::Checkout:
      r.Permission = permission(options, "CHECKOUT");
      break;
    case Kind::Checkin:
      r.Permission = permission(options, "CHECKIN");
      break;
    case Kind::Scan:
      r.Category = "scan";
      r.Scan = singleAction<model::ScanRequest>(options, kSampleScan, "SCAN");
      break;
    case Kind::Rotate:
      r.Category = "rotate";
      r.Rotate = singleAction<model::RotateRequest>(options, kSampleRotate, "ROTATE");
      break;
    case Kind::Verify:
      r.Category = "verification";
      r.Verification = singleAction<model::VerificationRequest>(options, kSampleVerification, "VERIFICATION");
      break;
    case Kind::Upload:
      out.uploadID = devkit::RandomHex(kIDBytes);
      r.Category = "upload";
      r.Upload = model::UploadRequest{
          .Action = "UPLOAD",
          .Filename = uploadFile,
          .OutputURL = model::PreSignedOutputData{
              .URL = UploadURL(storagePort, out.uploadID),
              .Fields = {{"key", "scans/" + out.uploadID + ".json"}, {"x-devcloud-upload", out.uploadID}}}};
      break;
  }
  r.ErrorLogURL = ErrorLogURL(storagePort, r.MessageID);
  for (const auto& [name, value] : options.env) r.Environment[name] = util::Base64Encode(value);
  for (const auto& [name, value] : options.secretEnv) {
    auto sealed = devkit::SealEnvironmentValue(client, value);
    if (!sealed) return util::Fail(sealed.error());
    r.EncryptedEnvironment[name] = *sealed;
  }
  return out;
}

}  // namespace halvern::devcloud
