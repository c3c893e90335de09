/*
 * Appends a local time as RFC 3339 text to the caller's string, with either exactly three fraction
 * digits or up to nine with trailing zeros dropped. One helper does the work for both entry
 * points.
 */
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "logging/local_time.h"
#include "logging/record_format.h"

namespace halvern::logging {
namespace {

// The date, the time of day and the zone are shared; only the fraction differs.
void appendRFC3339(std::string& out, std::chrono::system_clock::time_point t, int decimals, bool trimZeros) {
  const LocalTime local = ToLocal(t);
  const auto& tm = local.tm;
  auto to = std::back_inserter(out);
  fmt::format_to(to, "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);

  // floor rounds towards the past, so the remainder stays non-negative even for times before the
  // epoch.
  const auto sinceSecond = t - std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceSecond).count();
  std::array<char, 16> digits{};
  // Padding to nine digits keeps the place value: 5,000,000 ns becomes "005000000", which gives
  // "005" for three decimals and also "005" once trimmed.
  const auto* end = fmt::format_to_n(digits.data(), digits.size(), "{:09d}", nanos).out;
  std::string_view fraction(digits.data(), static_cast<std::size_t>(end - digits.data()));
  fraction = fraction.substr(0, static_cast<std::size_t>(decimals));
  if (trimZeros) {
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  }
  if (!fraction.empty()) {
    out += '.';
    out += fraction;
  }

  const long offsetMinutes = local.offsetSeconds / 60;
  if (offsetMinutes == 0) {
    out += 'Z';
    return;
  }
  // The sign is written separately, so hours and minutes come from the magnitude: -12600 s is -210
  // minutes and prints as -03:30.
  const long magnitude = std::labs(offsetMinutes);
  fmt::format_to(to, "{}{:02d}:{:02d}", offsetMinutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

}  // namespace

void AppendTimeMillis(std::string& out, std::chrono::system_clock::time_point t) {
  appendRFC3339(out, t, 3, false);
}

void AppendTimeNanos(std::string& out, std::chrono::system_clock::time_point t) {
  appendRFC3339(out, t, 9, true);
}

}  // namespace halvern::logging
