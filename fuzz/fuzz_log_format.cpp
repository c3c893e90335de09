// Feeds arbitrary bytes to the text and JSON record formats as message, key and value: each
// record must stay one line, the JSON line must parse, and valid UTF-8 must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "logging/quote.h"
#include "logging/record_format.h"
#include "util/utf8.h"

namespace {

namespace logging = halvern::logging;

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t length = 0;
    if (halvern::util::DecodeUTF8(s.substr(i), length) == halvern::util::kInvalidRune) return false;
    i += length;
  }
  return true;
}

// The next part of the input up to a NUL byte, or the rest.
std::string take(std::string_view& in) {
  const auto end = in.find('\0');
  std::string part(in.substr(0, end));
  in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
  return part;
}

void check(bool ok) {
  if (!ok) std::abort();
}

bool oneLine(const std::string& line) { return !line.empty() && line.find('\n') == line.size() - 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string message = take(in);
  const std::string key = take(in);
  const std::string value = take(in);
  const std::string json(in);

  const logging::Record record{{},
                               logging::Level::Info,
                               message,
                               {{key, value},
                                {"group", logging::Group{{key, value}, {"n", 1}}},
                                {"rendered", logging::Rendered{value, json}}}};

  const std::string text = logging::FormatText(record);
  check(oneLine(text));
  if (!logging::NeedsQuoting(value)) {
    check(value.find_first_of(" =\"\n") == std::string::npos);
  }

  const std::string line = logging::FormatJSON(record);
  check(oneLine(line));
  const auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
  check(!parsed.is_discarded() && parsed.is_object());
  // A key that repeats a member's name makes a duplicate member, which a parser may resolve either way.
  const bool clash = key == "time" || key == "level" || key == "msg" || key == "group" || key == "rendered";
  if (clash) return 0;
  if (validUTF8(message)) check(parsed["msg"] == message);
  if (validUTF8(key) && validUTF8(value)) check(parsed[key] == value);
  return 0;
}
