/*
 * Breaks a moment down in the local time zone with the C library and derives the calendar date
 * from it, as a value or as text. Both date functions go through ToLocal, so they agree on when a
 * day begins.
 */
#include "logging/local_time.h"

#include <fmt/format.h>

namespace halvern::logging {

LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  // Floor, not truncate: a moment just before 1970 belongs to the previous second.
  const std::time_t secs =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  LocalTime local;
#ifdef _WIN32
  localtime_s(&local.tm, &secs);
  std::tm copy = local.tm;
  // Reads the local fields as if they were UTC: 13:00 local at 12:00 UTC gives 3600. The call may
  // change its argument, hence the copy.
  local.offsetSeconds = static_cast<long>(_mkgmtime(&copy) - secs);
#else
  localtime_r(&secs, &local.tm);
  local.offsetSeconds = local.tm.tm_gmtoff;
#endif
  return local;
}

std::chrono::year_month_day LocalYearMonthDay(std::chrono::system_clock::time_point t) {
  const std::tm tm = ToLocal(t).tm;
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 mean March 2024.
  return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

std::string LocalDate(std::chrono::system_clock::time_point t) {
  const std::tm tm = ToLocal(t).tm;
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace halvern::logging
