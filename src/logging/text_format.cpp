#include <fmt/format.h>

#include <iterator>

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

// The keys of the groups around an attribute, innermost last, as a chain on the stack.
struct KeyPath {
  const KeyPath* outer;
  std::string_view key;
};

// The keys joined by full stops; a prefix that comes out empty adds no full stop.
void appendKey(std::string& out, const KeyPath& path) {
  const std::size_t start = out.size();
  if (path.outer != nullptr) appendKey(out, *path.outer);
  if (out.size() > start) out += '.';
  out += path.key;
}

// Group members are flattened: each key is prefixed with the group's keys and a full stop.
void appendAttr(std::string& out, const KeyPath* outer, const Attr& attr) {
  const KeyPath path{outer, attr.key};
  if (const auto* group = std::get_if<Group>(&attr.value)) {
    for (const auto& member : *group) appendAttr(out, &path, member);
    return;
  }
  out += ' ';
  // The key is written in place and quoted afterwards in the rare case that it needs it.
  const std::size_t keyStart = out.size();
  appendKey(out, path);
  if (NeedsQuoting(std::string_view(out).substr(keyStart))) {
    const std::string key = out.substr(keyStart);
    out.resize(keyStart);
    AppendQuoted(out, key);
  }
  out += '=';
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendText(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          fmt::format_to(std::back_inserter(out), "{}", v);
        } else if constexpr (std::is_same_v<T, Rendered>) {
          appendText(out, v.text);
        }
      },
      attr.value);
}

}  // namespace

void AppendText(std::string& out, const Record& record) {
  out += "time=";
  AppendTimeMillis(out, record.time);
  out += " level=";
  out += LevelName(record.level);
  out += " msg=";
  appendText(out, record.message);
  for (const auto& attr : record.attrs) appendAttr(out, nullptr, attr);
  out += '\n';
}

std::string FormatText(const Record& record) {
  std::string out;
  out.reserve(128 + record.message.size());
  AppendText(out, record);
  return out;
}

}  // namespace halvern::logging
