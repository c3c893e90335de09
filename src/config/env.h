#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::config {

// Looks up an environment variable; the empty text when it is unset.
using EnvLookup = std::function<std::string(const std::string& name)>;

// The lookup over the process environment.
EnvLookup ProcessEnv();

// Whether the variable is one of the broker's own settings that holds a secret (the
// authentication token, a password, a key): a HALVERN_BROKER_ name that speaks of one. Names
// compare without regard to case, as Windows does. Scripts never see these.
bool IsSecretVariable(std::string_view name);

// The text without surrounding white space: ASCII and the other Unicode white space characters
// (no-break space, ideographic space ...) in UTF-8. Bytes that are not UTF-8 white space stay.
std::string TrimSpace(std::string_view text);

// A decimal integer: an optional sign followed by digits, within the signed 64-bit range.
std::optional<std::int64_t> ParseDecimalInt(std::string_view text);

// The boolean spellings the overrides accept: 1, t, T, TRUE, true, True and their false forms.
std::optional<bool> ParseBool(std::string_view text);

}  // namespace halvern::config
