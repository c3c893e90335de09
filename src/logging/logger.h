#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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
  // Waits up to limit for the records handled so far to reach their sinks; true when they have.
  virtual bool Flush(std::chrono::milliseconds /*limit*/) { return true; }
};

// The process-wide handler. Before one is installed, records at INFO and above go to standard
// error in the text format.
void SetDefault(std::shared_ptr<Handler> handler);
std::shared_ptr<Handler> Default();

// Waits up to limit for the records logged so far to reach the process-wide handler's sinks:
// before the process ends, and in tests that read a sink.
bool Flush(std::chrono::milliseconds limit);

// The longest text an attribute is logged with; a longer one is cut to this many bytes (at a
// character boundary) and marked with its full length, so that no input can make a record huge.
inline constexpr std::size_t kMaxAttrBytes = 8192;

// The start of a text for a record or an error text: at most maxBytes of it (never splitting a
// UTF-8 character), then "...[cut: N bytes]" with N its whole length, when that is longer than
// what text holds (totalBytes: the whole length when text is already only the start of it).
std::string Excerpt(std::string_view text, std::size_t maxBytes, std::uint64_t totalBytes = 0);

// Logs a record. Text attributes longer than kMaxAttrBytes are cut. On a thread that holds a
// QuietMutex the record is kept and goes out when the thread releases its last one.
void Log(Level level, std::string_view message, std::vector<Attr> attrs = {});
inline void Debug(std::string_view m, std::vector<Attr> a = {}) { Log(Level::Debug, m, std::move(a)); }
inline void Info(std::string_view m, std::vector<Attr> a = {}) { Log(Level::Info, m, std::move(a)); }
inline void Warn(std::string_view m, std::vector<Attr> a = {}) { Log(Level::Warn, m, std::move(a)); }
inline void Error(std::string_view m, std::vector<Attr> a = {}) { Log(Level::Error, m, std::move(a)); }

// One attribute for a list of names that a single record reports in place of one record each
// ("A, B, C and 4997 more"): the first `shown` names, then how many are left out.
Attr FirstNames(std::string key, const std::vector<std::string>& names, std::size_t shown = 10);

// A mutex under which nothing is logged: records logged by a thread while it holds one are kept
// and handed to the logger when the thread releases the last it holds, so that a slow record
// never prolongs a protocol's or registry's critical section. Use it with std::lock_guard and
// std::unique_lock like std::mutex.
class QuietMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mu_;
};

}  // namespace halvern::logging
