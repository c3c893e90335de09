/*
 * Converts between level numbers and names with one table of four named levels. Parsing adds an
 * offset to a matched name, and printing takes the highest name not above the value and writes the
 * difference. A printed level parses back to the same number, but text may change on the way:
 * DEBUG+4 is 0 and prints as INFO.
 */
#include "logging/level.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>

#include "logging/quote.h"

namespace halvern::logging {
namespace {

struct NamedLevel {
  std::string_view name;
  int value;
};
// Keep the values ascending, as LevelName takes the last entry that is not above its level. No
// name may begin with another, as ParseLevel stops at the first match.
constexpr std::array<NamedLevel, 4> kNames{{{"DEBUG", -4}, {"INFO", 0}, {"WARN", 4}, {"ERROR", 8}}};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// A sign followed by at least one decimal digit and nothing else.
bool parseOffset(std::string_view text, int& offset) {
  if (text.size() < 2 || (text[0] != '+' && text[0] != '-')) return false;
  std::string_view digits = text.substr(1);
  // Checked before from_chars, which accepts a minus sign itself and would let "+-3" through.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  long long magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  // Keep the sum with any level name inside int.
  if (magnitude > std::numeric_limits<int>::max() / 2) return false;
  offset = static_cast<int>(text[0] == '-' ? -magnitude : magnitude);
  return true;
}

}  // namespace

ParsedLevel ParseLevel(std::string_view text) {
  if (text.empty()) return {};
  for (const auto& named : kNames) {
    if (text.size() < named.name.size() || !equalsIgnoreCase(text.substr(0, named.name.size()), named.name)) {
      continue;
    }
    std::string_view rest = text.substr(named.name.size());
    if (rest.empty()) return {static_cast<Level>(named.value), {}};
    int offset = 0;
    if (parseOffset(rest, offset)) return {static_cast<Level>(named.value + offset), {}};
    // The name matched but the rest is no offset, as in "INFO2"; no other name can match, so this
    // is an error.
    break;
  }
  return {Level::Info, util::Fail(fmt::format("unknown log level {}", Quoted(text)))};
}

std::string LevelName(Level level) {
  const int value = static_cast<int>(level);
  // Starting from the lowest name gives values below the table a base: -6 is 2 under DEBUG and
  // prints as DEBUG-2.
  const NamedLevel* base = &kNames.front();
  for (const auto& named : kNames) {
    if (named.value <= value) base = &named;
  }
  const int offset = value - base->value;
  if (offset == 0) return std::string(base->name);
  return fmt::format("{}{:+d}", base->name, offset);
}

}  // namespace halvern::logging
