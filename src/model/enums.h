#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvern::model {

// Request vocabularies are texts: the service may send any letter case, and a value outside the
// vocabulary passes through normalised so that lookups simply find nothing and errors can name it.

// ActionCategory picks the sub-request of a request and its command builder.
using ActionCategory = std::string;
inline constexpr std::string_view kCategoryPermission = "permission";
inline constexpr std::string_view kCategoryScan = "scan";
inline constexpr std::string_view kCategoryRotate = "rotate";
inline constexpr std::string_view kCategoryVerification = "verification";
inline constexpr std::string_view kCategoryUpload = "upload";

// ActionType picks the action executor.
using ActionType = std::string;
inline constexpr std::string_view kActionCheckout = "CHECKOUT";
inline constexpr std::string_view kActionCheckin = "CHECKIN";
inline constexpr std::string_view kActionRotate = "ROTATE";
inline constexpr std::string_view kActionVerification = "VERIFICATION";
inline constexpr std::string_view kActionScan = "SCAN";
inline constexpr std::string_view kActionUpload = "UPLOAD";

// ActionSource says where the script of a single-action catalogue entry comes from.
using ActionSource = std::string;
inline constexpr std::string_view kSourceLocal = "local";
inline constexpr std::string_view kSourceRemote = "remote";

// Trimmed and lower-cased.
ActionCategory ParseActionCategory(std::string_view text);
// Trimmed and upper-cased.
ActionType ParseActionType(std::string_view text);
// Trimmed and lower-cased.
ActionSource ParseActionSource(std::string_view text);

// Outcome of a request, as written in a response.
enum class Status { Success, Fail, SuccessWithError };
// "SUCCESS", "FAIL" or "SUCCESS_WITH_ERROR".
std::string_view ToString(Status status);
// Exact wire text only; nothing for anything else.
std::optional<Status> ParseStatus(std::string_view text);

// Why a request failed; None is the empty text and is left out of a response.
enum class ErrorReason {
  None,
  CommandExecution,
  ActionScriptRetrieval,
  ResourceNotSupported,
  MessageExpired,
  Credential,
  Bootstrap,
  BrokerConfig,
};
// "COMMAND_EXECUTION", ...; the empty text for None.
std::string_view ToString(ErrorReason reason);
// Exact wire text only (the empty text gives None); nothing for anything else.
std::optional<ErrorReason> ParseErrorReason(std::string_view text);

// Which resolver serves a permission catalogue entry.
enum class VersionType : int {
  Local = 0,    // "local": a file in the local scripts directory
  Any = 1,      // "any": downloaded, no version limit
  Limited = 2,  // anything else: downloaded, versions above the given number refused
};
VersionType VersionTypeFromSource(std::string_view source);

}  // namespace halvern::model
