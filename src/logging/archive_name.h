#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::logging {

// An archive file name is base-<date>.<index><ext>, e.g. halvern-broker-2024-03-01.0.log.
std::string ArchiveFileName(std::string_view base, std::string_view date, std::int64_t index,
                            std::string_view ext);

struct ArchiveName {
  std::chrono::year_month_day date;
  std::int64_t index = 0;
};

// Accepts only names of this log's archives: the right base and extension, a real calendar date
// (2024-02-30 is refused) and a decimal index with an optional sign.
std::optional<ArchiveName> ParseArchiveName(std::string_view name, std::string_view base,
                                            std::string_view ext);

// Parses "YYYY-MM-DD" with exactly four, two and two digits into a valid calendar date.
std::optional<std::chrono::year_month_day> ParseDate(std::string_view text);

}  // namespace halvern::logging
