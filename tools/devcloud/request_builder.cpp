/*
 * Turns parsed send options into one broker request. The kind selects which sub-request is filled,
 * and the rest is common to all kinds: message id, error log address and both environments. Secret
 * values are sealed here, value by value, whereas the request as a whole is still plain when it is
 * returned and has to be sealed by the caller.
 */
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
  sub.name = options.name.empty() ? defaultName : options.name;
  sub.resourceType = options.resource.empty() ? kSampleResourceType : options.resource;
  sub.action = action;
  sub.scriptTimeout = options.timeoutSeconds;
  return sub;
}

// The id and version are fixed, whatever entry the options name; only the name and resource type
// give way to them.
model::PermissionRequest permission(const SendOptions& options, const char* action) {
  return {.name = options.name.empty() ? kSamplePermission : options.name,
          .id = kSamplePermissionID,
          .resourceType = options.resource.empty() ? kSampleResourceType : options.resource,
          .action = action,
          .version = kSampleScriptVersion,
          .scriptTimeout = options.timeoutSeconds};
}

}  // namespace

util::Result<BuiltRequest> BuildRequest(const SendOptions& options, const devkit::IssuedClient& client,
                                        int storagePort, const std::string& uploadFile) {
  BuiltRequest out;
  auto& r = out.request;
  // The id also goes into the error log address below, and Send looks for the delivered error
  // output under the same id.
  r.messageID = "devcloud-" + KindName(options.kind) + "-" + devkit::RandomHex(kIDBytes);
  switch (options.kind) {
    case Kind::Checkout:
      r.permission = permission(options, "CHECKOUT");
      break;
    case Kind::Checkin:
      r.permission = permission(options, "CHECKIN");
      break;
    case Kind::Scan:
      r.category = "scan";
      r.scan = singleAction<model::ScanRequest>(options, kSampleScan, "SCAN");
      break;
    case Kind::Rotate:
      r.category = "rotate";
      r.rotate = singleAction<model::RotateRequest>(options, kSampleRotate, "ROTATE");
      break;
    case Kind::Verify:
      r.category = "verification";
      r.verification = singleAction<model::VerificationRequest>(options, kSampleVerification, "VERIFICATION");
      break;
    case Kind::Upload:
      out.uploadID = devkit::RandomHex(kIDBytes);
      r.category = "upload";
      // The upload id appears in the URL and in both form fields: "ab12" gives the key
      // "scans/ab12.json" and x-devcloud-upload "ab12". Send later uses it to find the stored
      // upload.
      r.upload = model::UploadRequest{
          .action = "UPLOAD",
          .filename = uploadFile,
          .outputURL = model::PreSignedOutputData{
              .url = UploadURL(storagePort, out.uploadID),
              .fields = {{"key", "scans/" + out.uploadID + ".json"}, {"x-devcloud-upload", out.uploadID}}}};
      break;
  }
  r.errorLogURL = ErrorLogURL(storagePort, r.messageID);
  for (const auto& [name, value] : options.env) r.environment[name] = util::Base64Encode(value);
  // One value that cannot be sealed gives up the whole request. Its error is passed on as it is,
  // because SealEnvironmentValue has already labelled it.
  for (const auto& [name, value] : options.secretEnv) {
    auto sealed = devkit::SealEnvironmentValue(client, value);
    if (!sealed) return util::Fail(sealed.error());
    r.encryptedEnvironment[name] = *sealed;
  }
  return out;
}

}  // namespace halvern::devcloud
