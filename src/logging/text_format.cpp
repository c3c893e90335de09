#include <fmt/format.h>

#include "logging/level.h"
#include "logging/quote.h"
#include "logging/record_format.h"

namespace halvern::logging {
namespace {

void appendText(std::string& out, std::string_view text) {
  if (NeedsQuoting(text)) {
    AppendQuoted(out, text);
  } else {
    out += text;
  }
}

// Group members are flattened: each key is prefixed with the group's keys and a full stop.
void appendAttr(std::string& out, const std::string& prefix, const Attr& attr) {
  const std::string key = prefix.empty() ? attr.key : prefix + "." + attr.key;
  if (const auto* group = std::get_if<Group>(&attr.value)) {
    for (const auto& member : *group) appendAttr(out, key, member);
    return;
  }
  out += ' ';
  appendText(out, key);
  out += '=';
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendText(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += fmt::to_string(v);
        } else if constexpr (std::is_same_v<T, Rendered>) {
          appendText(out, v.text);
        }
      },
      attr.value);
}

}  // namespace

std::string FormatText(const Record& record) {
  std::string out;
  out.reserve(128 + record.message.size());
  out += "time=";
  AppendTimeMillis(out, record.time);
  out += " level=";
  out += LevelName(record.level);
  out += " msg=";
  appendText(out, record.message);
  for (const auto& attr : record.attrs) appendAttr(out, {}, attr);
  out += '\n';
  return out;
}

}  // namespace halvern::logging
