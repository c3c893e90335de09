/*
 * Translates the words of requests and responses. Request words are trimmed, folded to one case
 * and kept as text, so unknown ones survive. Status and reason words go through two small tables
 * that are searched in both directions and match exactly.
 */
#include "model/enums.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace halvern::model {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // Once a first non-space is found a last one exists too. For "  Scan\n" they sit at 2 and 5,
  // giving length 4.
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string lower(std::string_view s) {
  std::string out(trim(s));
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char above 127 may become.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string upper(std::string_view s) {
  std::string out(trim(s));
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// An enumerator without a row here prints as the empty text and cannot be parsed.
constexpr std::array<std::pair<Status, std::string_view>, 3> kStatusTexts{{
    {Status::Success, "SUCCESS"},
    {Status::Fail, "FAIL"},
    {Status::SuccessWithError, "SUCCESS_WITH_ERROR"},
}};

// The empty text is a real row, so parsing "" yields None rather than nullopt.
constexpr std::array<std::pair<ErrorReason, std::string_view>, 8> kReasonTexts{{
    {ErrorReason::None, ""},
    {ErrorReason::CommandExecution, "COMMAND_EXECUTION"},
    {ErrorReason::ActionScriptRetrieval, "ACTION_SCRIPT_RETRIEVAL"},
    {ErrorReason::ResourceNotSupported, "RESOURCE_NOT_SUPPORTED"},
    {ErrorReason::MessageExpired, "MESSAGE_EXPIRED"},
    {ErrorReason::Credential, "CREDENTIAL"},
    {ErrorReason::Bootstrap, "BOOTSTRAP"},
    {ErrorReason::BrokerConfig, "BROKER_CONFIG"},
}};

}  // namespace

ActionCategory ParseActionCategory(std::string_view text) { return lower(text); }
ActionType ParseActionType(std::string_view text) { return upper(text); }
ActionSource ParseActionSource(std::string_view text) { return lower(text); }

std::string_view ToString(Status status) {
  for (const auto& [value, text] : kStatusTexts) {
    if (value == status) return text;
  }
  return "";
}

std::optional<Status> ParseStatus(std::string_view text) {
  for (const auto& [value, t] : kStatusTexts) {
    if (t == text) return value;
  }
  return std::nullopt;
}

std::string_view ToString(ErrorReason reason) {
  for (const auto& [value, text] : kReasonTexts) {
    if (value == reason) return text;
  }
  return "";
}

std::optional<ErrorReason> ParseErrorReason(std::string_view text) {
  for (const auto& [value, t] : kReasonTexts) {
    if (t == text) return value;
  }
  return std::nullopt;
}

VersionType VersionTypeFromSource(std::string_view source) {
  // Folding first makes " Local " match "local". An empty source ends up as Limited.
  const std::string s = lower(source);
  if (s == "local") return VersionType::Local;
  if (s == "any") return VersionType::Any;
  return VersionType::Limited;
}

}  // namespace halvern::model
