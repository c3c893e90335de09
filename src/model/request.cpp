#include "model/request.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <vector>

#include "util/base64.h"

namespace halvern::model {
namespace {

std::int64_t timeoutOrDefault(std::int64_t seconds) {
  return seconds < 1 ? kDefaultScriptTimeoutSeconds : seconds;
}

// The part of the message id before its first colon names the scan output.
std::string_view outputPrefix(std::string_view messageID) { return messageID.substr(0, messageID.find(':')); }

}  // namespace

std::string PermissionRequest::GetFilename() const {
  return fmt::format("{}-{}-{}-{}-{}", ResourceType, Name, ID, Action, Version);
}

std::string PermissionRequest::GetDraftFilename() const { return GetFilename() + "-draft"; }

template <typename Tag>
std::string SingleActionRequest<Tag>::GetFilename() const {
  return fmt::format("{}-{}-{}-{}", ResourceType, Name, Action, Hash);
}

template <typename Tag>
std::string SingleActionRequest<Tag>::OutputFilename(
    std::string_view prefix,
    std::chrono::system_clock::time_point now) const requires std::same_as<Tag, ScanTag> {
  // Formatted from the broken-down UTC time: fmt prints a bare time point in local time.
  const std::tm utc = fmt::gmtime(std::chrono::system_clock::to_time_t(now));
  return fmt::format("{}-{}-{}-{}-{:%Y%m%dT%H%M%S}Z-out.json", ResourceType, Name, Action, prefix, utc);
}

template std::string SingleActionRequest<ScanTag>::GetFilename() const;
template std::string SingleActionRequest<RotateTag>::GetFilename() const;
template std::string SingleActionRequest<VerificationTag>::GetFilename() const;
template std::string SingleActionRequest<ScanTag>::OutputFilename(
    std::string_view, std::chrono::system_clock::time_point) const;

ActionCategory Request::EffectiveCategory() const {
  if (Category.empty()) return ActionCategory(kCategoryPermission);
  return ParseActionCategory(Category);
}

std::string Request::GetResourceAction() const {
  const ActionCategory category = EffectiveCategory();
  if (category == kCategoryScan && Scan) return Scan->Action;
  if (category == kCategoryRotate && Rotate) return Rotate->Action;
  if (category == kCategoryVerification && Verification) return Verification->Action;
  if (category == kCategoryUpload && Upload) return Upload->Action;
  return Permission ? Permission->Action : std::string();
}

ActionType Request::GetActionType() const { return ParseActionType(GetResourceAction()); }

std::int64_t Request::GetExpectedScriptTimeoutSeconds() const {
  const ActionCategory category = EffectiveCategory();
  // Unlike the resource action, a missing single-action sub-request does not fall back to the
  // permission's timeout.
  if (category == kCategoryScan) return timeoutOrDefault(Scan ? Scan->ScriptTimeout : 0);
  if (category == kCategoryRotate) return timeoutOrDefault(Rotate ? Rotate->ScriptTimeout : 0);
  if (category == kCategoryVerification) {
    return timeoutOrDefault(Verification ? Verification->ScriptTimeout : 0);
  }
  if (category == kCategoryUpload) return kDefaultScriptTimeoutSeconds;
  return timeoutOrDefault(Permission ? Permission->ScriptTimeout : 0);
}

std::string Request::GetOutputFilename(const util::Clock& clock) const {
  const ActionCategory category = EffectiveCategory();
  if (category == kCategoryScan && Scan)
    return Scan->OutputFilename(outputPrefix(MessageID), clock.WallNow());
  if (category == kCategoryUpload && Upload) return Upload->Filename;
  return {};
}

std::optional<PreSignedOutputData> Request::GetPreSignedOutputData() const {
  if (EffectiveCategory() == kCategoryUpload && Upload) return Upload->OutputURL;
  return std::nullopt;
}

const StringMap& Request::DecodedEnvironment() const {
  if (decodedEnv) return *decodedEnv;
  StringMap decoded;
  std::vector<std::string> undecodable;
  for (const auto& [name, value] : Environment) {
    if (name.empty() || value.empty()) continue;
    auto plain = util::Base64Decode(value);
    if (!plain) {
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
  decodedEnv = std::move(decoded);
  return *decodedEnv;
}

}  // namespace halvern::model
