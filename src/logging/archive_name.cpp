/*
 * Formats archive names and parses them back. ParseArchiveName strips the known prefix and
 * extension, splits the rest at its last dot, and hands the halves to ParseDate and parseIndex,
 * which both build on parseDigits. With base "app" and extension ".log", "app-2024-03-05.2.log"
 * leaves "2024-03-05.2", hence that date and index 2. A mismatch at any step gives nullopt, never
 * a partly filled result.
 */
#include "logging/archive_name.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace halvern::logging {
namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <typename T>
std::optional<T> parseDigits(std::string_view s) {
  // std::from_chars would take a minus sign for a signed type, so digits are checked first; that
  // also rejects empty text.
  if (!allDigits(s)) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parseIndex(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const bool negative = s.front() == '-';
  // One sign is dropped and leading zeros are allowed, so "+2" and "02" both give 2 and formatting
  // the result need not restore the original name.
  if (s.front() == '+' || s.front() == '-') s.remove_prefix(1);
  // Negate within the unsigned range so that the most negative value parses too.
  const auto magnitude = parseDigits<std::uint64_t>(s);
  if (!magnitude) return std::nullopt;
  // The limit is 9223372036854775807, or one more for a negative number.
  const std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0);
  if (*magnitude > limit) return std::nullopt;
  // For a magnitude of 2^63 the unsigned subtraction gives 2^63 again, which converts to
  // INT64_MIN.
  if (negative) return static_cast<std::int64_t>(0 - *magnitude);
  return static_cast<std::int64_t>(*magnitude);
}

}  // namespace

std::string ArchiveFileName(std::string_view base, std::string_view date, std::int64_t index,
                            std::string_view ext) {
  return fmt::format("{}-{}.{}{}", base, date, index, ext);
}

std::optional<std::chrono::year_month_day> ParseDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto y = parseDigits<int>(text.substr(0, 4));
  const auto m = parseDigits<unsigned>(text.substr(5, 2));
  const auto d = parseDigits<unsigned>(text.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*y}, std::chrono::month{*m}, std::chrono::day{*d}};
  // Digits alone do not make a date: 2023-02-29 is rejected here.
  if (!date.ok()) return std::nullopt;
  return date;
}

std::optional<ArchiveName> ParseArchiveName(std::string_view name, std::string_view base,
                                            std::string_view ext) {
  const std::string prefix = std::string(base) + "-";
  // The length check keeps prefix and extension from overlapping, which would make the length of
  // middle wrap around.
  if (name.size() < prefix.size() + ext.size() || !name.starts_with(prefix) || !name.ends_with(ext)) {
    return std::nullopt;
  }
  const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
  const auto dot = middle.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto date = ParseDate(middle.substr(0, dot));
  const auto index = parseIndex(middle.substr(dot + 1));
  if (!date || !index) return std::nullopt;
  return ArchiveName{*date, *index};
}

}  // namespace halvern::logging
