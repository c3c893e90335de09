#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace halvern::logging {

// A moment broken down in the process's local time zone (TZ).
struct LocalTime {
  std::tm tm{};
  long offsetSeconds = 0;  // east of UTC
};
LocalTime ToLocal(std::chrono::system_clock::time_point t);

// The local calendar date of t as year-month-day with four, two and two digits (2024-03-01).
std::string LocalDate(std::chrono::system_clock::time_point t);
std::chrono::year_month_day LocalYearMonthDay(std::chrono::system_clock::time_point t);

}  // namespace halvern::logging
