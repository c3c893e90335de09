#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

namespace halvern::logging {

// Severity; the four named levels, and any integer between them (written as INFO+2).
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct Attr;
// A group of attributes: the log form of a record (a request, a response, ...).
using Group = std::vector<Attr>;

// A single value with a form of its own per record format, for a record logged as one value
// rather than as a group: its text form in the text format (quoted like any text, "&{Name:admin}")
// and one complete JSON value in the JSON format ({"name":"admin"}, null).
struct Rendered {
  std::string text;
  std::string json;
};

// One attribute value: text, integer, boolean, a nested group or a rendered value. Errors are
// logged as their text.
using Value = std::variant<std::string, std::int64_t, bool, Group, Rendered>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Attr(std::string k, T v)
      : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string k, const util::Error& e) : key(std::move(k)), value(e.Text()) {}
  Attr(std::string k, Group g) : key(std::move(k)), value(std::move(g)) {}
  Attr(std::string k, Rendered r) : key(std::move(k)), value(std::move(r)) {}
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  std::vector<Attr> attrs;
};

// Receives finished records. Implementations serialise their own output.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(const Record& record) = 0;
};

// The process-wide handler. Before one is installed, records at INFO and above go to standard
// error in the text format.
void SetDefault(std::shared_ptr<Handler> handler);
std::shared_ptr<Handler> Default();

void Log(Level level, std::string_view message, std::vector<Attr> attrs = {});
inline void Debug(std::string_view m, std::vector<Attr> a = {}) { Log(Level::Debug, m, std::move(a)); }
inline void Info(std::string_view m, std::vector<Attr> a = {}) { Log(Level::Info, m, std::move(a)); }
inline void Warn(std::string_view m, std::vector<Attr> a = {}) { Log(Level::Warn, m, std::move(a)); }
inline void Error(std::string_view m, std::vector<Attr> a = {}) { Log(Level::Error, m, std::move(a)); }

}  // namespace halvern::logging
