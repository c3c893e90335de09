#pragma once

#include <chrono>
#include <string>

#include "logging/logger.h"

namespace halvern::logging {

// One finished line (ended by a line feed) for a record, in the text format:
//   time=2024-03-01T14:05:09.123+01:00 level=INFO msg="Broker started" clientID=b-1 request.id=7
std::string FormatText(const Record& record);

// The same record as one JSON object per line; groups become nested objects.
std::string FormatJSON(const Record& record);

// The same lines, appended to out: a caller that keeps out from record to record formats without
// allocating once out has grown to its records' size.
void AppendText(std::string& out, const Record& record);
void AppendJSON(std::string& out, const Record& record);

// RFC 3339 local time with exactly three decimals (text format) or with up to nine decimals and
// trailing zeros dropped (JSON format). A zero offset is written "Z".
void AppendTimeMillis(std::string& out, std::chrono::system_clock::time_point t);
void AppendTimeNanos(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace halvern::logging
