#include "config/env.h"

#include <charconv>
#include <cstdlib>

#include "util/utf8_path.h"

namespace halvern::config {

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::string {
    return util::GetEnv(name.c_str()).value_or(std::string());
  };
}

namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

bool IsSecretVariable(std::string_view name) {
  const std::string n = upper(name);
  if (!n.starts_with("HALVERN_BROKER_") || n.ends_with("_GENERATOR")) return false;
  for (std::string_view word : {"TOKEN", "PASSWORD", "SECRET", "KEY"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return false;
}

namespace {

// Unicode white space in UTF-8, spelled as bytes whatever the compiler's execution character set:
// a no-break space pasted from a document counts as much as a blank.
constexpr std::string_view kSpaces[] = {
    " ",
    "\t",
    "\n",
    "\v",
    "\f",
    "\r",
    "\xc2\x85",      // next line
    "\xc2\xa0",      // no-break space
    "\xe1\x9a\x80",  // ogham space mark
    "\xe2\x80\x80",
    "\xe2\x80\x81",
    "\xe2\x80\x82",
    "\xe2\x80\x83",
    "\xe2\x80\x84",
    "\xe2\x80\x85",
    "\xe2\x80\x86",
    "\xe2\x80\x87",
    "\xe2\x80\x88",
    "\xe2\x80\x89",
    "\xe2\x80\x8a",  // en quad to hair space
    "\xe2\x80\xa8",
    "\xe2\x80\xa9",  // line and paragraph separators
    "\xe2\x80\xaf",  // narrow no-break space
    "\xe2\x81\x9f",  // medium mathematical space
    "\xe3\x80\x80",  // ideographic space
};

// The length of the white space character that text starts (or ends) with; 0 for none.
std::size_t spaceAtFront(std::string_view text) {
  for (auto space : kSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t spaceAtBack(std::string_view text) {
  for (auto space : kSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string TrimSpace(std::string_view text) {
  while (std::size_t n = spaceAtFront(text)) text.remove_prefix(n);
  while (std::size_t n = spaceAtBack(text)) text.remove_suffix(n);
  return std::string(text);
}

std::optional<std::int64_t> ParseDecimalInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  // Parse the magnitude unsigned so that the most negative value still fits.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace halvern::config
