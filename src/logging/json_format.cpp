/*
 * Writes a record as one line of JSON: time, level and message first, then the attributes as
 * further members of the same object. Strings, keys included, go through appendString, while
 * appendAttr picks the form for each value type and calls itself for nested groups. Everything is
 * appended to the caller's string, which is not cleared here.
 */
#include <fmt/format.h>

#include <iterator>
#include <nlohmann/json.hpp>

#include "logging/level.h"
#include "logging/record_format.h"
#include "logging/utf8.h"
#include "util/utf8.h"

namespace halvern::logging {
namespace {

// A JSON string; invalid UTF-8 becomes U+FFFD so that the line stays valid JSON.
void appendString(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    // A plain char may be signed; a byte of 0x80 or more would then be negative and pass for ASCII
    // below.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (b < 0x20) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    std::size_t length = 0;
    // The decoder also sets how many bytes it used, and the loop advances by that, so it relies on
    // at least 1 even for invalid input.
    const char32_t r = util::DecodeUTF8(text.substr(i), length);
    if (r == util::kInvalidRune) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // Valid JSON, but they end a line in JavaScript.
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<std::uint32_t>(r));
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out += '"';
}

void appendAttr(std::string& out, const Attr& attr) {
  appendString(out, attr.key);
  out += ':';
  // The branches must cover each alternative of Value: one without a branch would compile, write
  // nothing after the colon and leave the line invalid.
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          fmt::format_to(std::back_inserter(out), "{}", v);
        } else if constexpr (std::is_same_v<T, Group>) {
          // An empty group becomes {}, and nested groups become nested objects.
          out += '{';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ',';
            appendAttr(out, v[i]);
          }
          out += '}';
        } else if constexpr (std::is_same_v<T, Rendered>) {
          // Written again compactly, so that a line break in it cannot split the record; a
          // malformed JSON form gives way to the text form, as a string.
          const auto parsed = nlohmann::ordered_json::parse(v.json, nullptr, false);
          // With exceptions switched off, a failed parse yields a discarded value instead of
          // throwing. The ordered type keeps the members in the order they were given.
          if (parsed.is_discarded()) {
            appendString(out, v.text);
          } else {
            // An indent of -1 puts all on one line, and the replace handler substitutes invalid
            // UTF-8 where dump would otherwise throw.
            out += parsed.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
          }
        }
      },
      attr.value);
}

}  // namespace

void AppendJSON(std::string& out, const Record& record) {
  out += "{\"time\":\"";
  AppendTimeNanos(out, record.time);
  // The journal writer searches for this key with the colon and opening quote directly after it,
  // so no space may be added, and it must stay ahead of the message and attributes, which may hold
  // similar text.
  out += "\",\"level\":";
  appendString(out, LevelName(record.level));
  out += ",\"msg\":";
  appendString(out, record.message);
  for (const auto& attr : record.attrs) {
    out += ',';
    appendAttr(out, attr);
  }
  out += "}\n";
}

std::string FormatJSON(const Record& record) {
  std::string out;
  out.reserve(128 + record.message.size());
  AppendJSON(out, record);
  return out;
}

}  // namespace halvern::logging
