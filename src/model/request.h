#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "model/enums.h"
#include "util/clock.h"

namespace halvern::model {

using StringMap = std::map<std::string, std::string>;

// Expected script run time when a request names none (or a value below 1).
inline constexpr std::int64_t kDefaultScriptTimeoutSeconds = 60;

// The pre-signed upload target. Fields belong to the target and are never shown in logs.
struct PreSignedOutputData {
  std::string url{};
  StringMap fields{};

  // "&{URL:...}"; the form fields never appear.
  std::string String() const;
  // "&{URL:...}" as text, {"url":...} in JSON; never the form fields.
  logging::Rendered LogValue() const;
};

struct PermissionRequest {
  std::string name{};
  std::string id{};
  std::string resourceType{};
  std::string action{};
  bool draft = false;
  std::string scriptURL{};
  std::int64_t version = 0;
  std::string hash{};
  std::int64_t scriptTimeout = 0;

  // "resourceType-name-permissionId-action-version", values verbatim.
  std::string GetFilename() const;
  // GetFilename() + "-draft".
  std::string GetDraftFilename() const;
  const std::string& GetScriptURL() const { return scriptURL; }

  std::string String() const;
  // One value: "&{Name:... ID:... ...}" as text, an object under the JSON keys in JSON.
  logging::Rendered LogValue() const;
};

struct ScanTag {};
struct RotateTag {};
struct VerificationTag {};

// The scan, rotate and verification sub-requests share their fields; the tag keeps them apart.
template <typename Tag>
struct SingleActionRequest {
  std::string name{};
  std::string resourceType{};
  std::string action{};
  std::string scriptURL{};
  std::string hash{};
  std::int64_t scriptTimeout = 0;

  // "resourceType-name-action-hash", values verbatim.
  std::string GetFilename() const;
  const std::string& GetScriptURL() const { return scriptURL; }

  // "resourceType-name-action-prefix-YYYYMMDDTHHMMSSZ-out.json" with now in UTC.
  std::string OutputFilename(std::string_view prefix, std::chrono::system_clock::time_point now)
      const requires std::same_as<Tag, ScanTag>;

  std::string String() const;
  logging::Rendered LogValue() const;
};

using ScanRequest = SingleActionRequest<ScanTag>;
using RotateRequest = SingleActionRequest<RotateTag>;
using VerificationRequest = SingleActionRequest<VerificationTag>;

struct UploadRequest {
  std::string action{};
  // Local path of the scan output to upload.
  std::string filename{};
  std::optional<PreSignedOutputData> outputURL{};

  std::string String() const;
  logging::Rendered LogValue() const;
};

// A script-running sub-request seen by what the remote resolver needs of it.
class CommonRequest {
 public:
  CommonRequest(const PermissionRequest& r) : filename_(r.GetFilename()), scriptURL_(r.scriptURL) {}
  template <typename Tag>
  CommonRequest(const SingleActionRequest<Tag>& r) : filename_(r.GetFilename()), scriptURL_(r.scriptURL) {}

  const std::string& GetFilename() const { return filename_; }
  const std::string& GetScriptURL() const { return scriptURL_; }

 private:
  std::string filename_;
  std::string scriptURL_;
};

// One broker request, as the service publishes it. Owned by the task that handles its message.
struct Request {
  std::string messageID{};
  std::optional<PermissionRequest> permission{};
  std::optional<ScanRequest> scan{};
  std::optional<RotateRequest> rotate{};
  std::optional<VerificationRequest> verification{};
  std::optional<UploadRequest> upload{};
  std::string errorLogURL{};
  // Values are Base64 text.
  StringMap environment{};
  // Values are ciphertexts until the pipeline replaces them by their plaintexts.
  StringMap encryptedEnvironment{};
  std::string category{};

  // Cache of DecodedEnvironment; never serialised.
  mutable std::optional<StringMap> decodedEnv{};

  // "permission" when Category is empty, otherwise ParseActionCategory(Category).
  ActionCategory EffectiveCategory() const;

  // The action of the category's sub-request as received; falls back to the permission's.
  std::string GetResourceAction() const;
  ActionType GetActionType() const;
  std::int64_t GetExpectedScriptTimeoutSeconds() const;
  // The scan output name (scan) or the file to upload (upload); empty otherwise.
  std::string GetOutputFilename(const util::Clock& clock = util::SystemClock()) const;
  // The upload target, for the upload category only.
  std::optional<PreSignedOutputData> GetPreSignedOutputData() const;

  // Environment with its Base64 values decoded; computed once and cached. Entries with an empty
  // name or value are skipped, undecodable ones skipped with a warning.
  const StringMap& DecodedEnvironment() const;

  // Text and structured log forms. Encrypted environment values never appear, only their count;
  // the environment is shown decoded when the decoded-environment log switch is on. In the log
  // form each sub-request and the environment are single values.
  std::string String() const;
  logging::Group LogValue() const;
};

}  // namespace halvern::model
