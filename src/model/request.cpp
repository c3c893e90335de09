/*
 * Answers what the rest of the broker asks of a request: its action, timeout, output file, upload
 * target and environment. The normalised category selects the sub-request to read, and the
 * sub-requests build the file names from their own fields. The methods leave the request as it is,
 * apart from the cache of the decoded environment.
 */
#include "model/request.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <vector>

#include "util/base64.h"

namespace halvern::model {
namespace {

std::int64_t timeoutOrDefault(std::int64_t seconds) {
  // Zero, which is also the value of an unset field, and negatives become 60; 1 is the smallest
  // value kept.
  return seconds < 1 ? kDefaultScriptTimeoutSeconds : seconds;
}

// The part of the message id before its first colon names the scan output.
std::string_view outputPrefix(std::string_view messageID) { return messageID.substr(0, messageID.find(':')); }

}  // namespace

std::string PermissionRequest::GetFilename() const {
  return fmt::format("{}-{}-{}-{}-{}", resourceType, name, id, action, version);
}

std::string PermissionRequest::GetDraftFilename() const { return GetFilename() + "-draft"; }

template <typename Tag>
std::string SingleActionRequest<Tag>::GetFilename() const {
  return fmt::format("{}-{}-{}-{}", resourceType, name, action, hash);
}

template <typename Tag>
std::string SingleActionRequest<Tag>::OutputFilename(
    std::string_view prefix,
    std::chrono::system_clock::time_point now) const requires std::same_as<Tag, ScanTag> {
  // Formatted from the broken-down UTC time: fmt prints a bare time point in local time.
  const std::tm utc = fmt::gmtime(std::chrono::system_clock::to_time_t(now));
  return fmt::format("{}-{}-{}-{}-{:%Y%m%dT%H%M%S}Z-out.json", resourceType, name, action, prefix, utc);
}

// The template bodies live in this file, so other files can link only against the instantiations
// listed here. A new tag needs its own line.
template std::string SingleActionRequest<ScanTag>::GetFilename() const;
template std::string SingleActionRequest<RotateTag>::GetFilename() const;
template std::string SingleActionRequest<VerificationTag>::GetFilename() const;
// OutputFilename is constrained to ScanTag, so it has no counterpart for the other tags.
template std::string SingleActionRequest<ScanTag>::OutputFilename(
    std::string_view, std::chrono::system_clock::time_point) const;

ActionCategory Request::EffectiveCategory() const {
  // Only an empty category gets the default. Other texts are normalised, so " SCAN " becomes
  // "scan".
  if (category.empty()) return ActionCategory(kCategoryPermission);
  return ParseActionCategory(category);
}

std::string Request::GetResourceAction() const {
  const ActionCategory effective = EffectiveCategory();
  if (effective == kCategoryScan && scan) return scan->action;
  if (effective == kCategoryRotate && rotate) return rotate->action;
  if (effective == kCategoryVerification && verification) return verification->action;
  if (effective == kCategoryUpload && upload) return upload->action;
  // Reached for the permission category, for an unknown one, and when the selected sub-request is
  // absent: "rotate" without a rotate part still yields the permission's action.
  return permission ? permission->action : std::string();
}

ActionType Request::GetActionType() const { return ParseActionType(GetResourceAction()); }

std::int64_t Request::GetExpectedScriptTimeoutSeconds() const {
  const ActionCategory effective = EffectiveCategory();
  // Unlike the resource action, a missing single-action sub-request does not fall back to the
  // permission's timeout.
  if (effective == kCategoryScan) return timeoutOrDefault(scan ? scan->scriptTimeout : 0);
  if (effective == kCategoryRotate) return timeoutOrDefault(rotate ? rotate->scriptTimeout : 0);
  if (effective == kCategoryVerification) {
    return timeoutOrDefault(verification ? verification->scriptTimeout : 0);
  }
  // An upload has no timeout field, so the default applies.
  if (effective == kCategoryUpload) return kDefaultScriptTimeoutSeconds;
  return timeoutOrDefault(permission ? permission->scriptTimeout : 0);
}

std::string Request::GetOutputFilename(const util::Clock& clock) const {
  const ActionCategory effective = EffectiveCategory();
  // The name contains the current second, so a later call can return a different one; keep the
  // first result if the file must be found again. A message id "abc:1" contributes "abc", and an
  // id without a colon is used whole.
  if (effective == kCategoryScan && scan)
    return scan->OutputFilename(outputPrefix(messageID), clock.WallNow());
  if (effective == kCategoryUpload && upload) return upload->filename;
  return {};
}

std::optional<PreSignedOutputData> Request::GetPreSignedOutputData() const {
  // The target is returned as a copy and may still be empty, since outputURL is itself optional.
  if (EffectiveCategory() == kCategoryUpload && upload) return upload->outputURL;
  return std::nullopt;
}

const StringMap& Request::DecodedEnvironment() const {
  // The cache is never refreshed, so changes to environment after the first call go unnoticed. It
  // is filled without a lock, so calls on one request must not overlap.
  if (decodedEnv) return *decodedEnv;
  StringMap decoded;
  std::vector<std::string> undecodable;
  for (const auto& [name, value] : environment) {
    if (name.empty() || value.empty()) continue;
    auto plain = util::Base64Decode(value);
    if (!plain) {
      // Names are gathered so that one warning covers them all, and the remaining variables are
      // still decoded.
      undecodable.push_back(name);
      continue;
    }
    decoded.emplace(name, std::move(*plain));
  }
  // One record per request, however many variables a hostile request brings.
  if (!undecodable.empty()) {
    logging::Warn("unable to base64 decode environment variable",
                  {logging::FirstNames("key", undecodable), {"count", undecodable.size()}});
  }
  // Stored even when nothing could be decoded, so later calls neither repeat the work nor the
  // warning.
  decodedEnv = std::move(decoded);
  return *decodedEnv;
}

}  // namespace halvern::model
