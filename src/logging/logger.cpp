/*
 * Routes log records to one replaceable process-wide handler and holds them back while the logging
 * thread has a QuietMutex locked. Log reports problems to the status board, cuts long values, then
 * either hands the record over or stores it in a per-thread list. The unlock that brings the
 * thread's lock depth to zero sends that list out, after releasing the mutex.
 */
#include "logging/logger.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "logging/handler.h"
#include "logging/status_board.h"

namespace halvern::logging {
namespace {

// Created on first use, so logging works during static initialisation too. Loading yields a shared
// owner, which keeps a handler alive for a thread still using it while another thread replaces it.
std::atomic<std::shared_ptr<Handler>>& current() {
  static std::atomic<std::shared_ptr<Handler>> handler{NewStderrHandler()};
  return handler;
}

// Quiet mutexes this thread holds, and the records it logged meanwhile. A pointer, made for the
// first record held and released with the last lock: a thread_local with a destructor crashed
// exiting threads under the MinGW runtime.
thread_local int quietDepth = 0;
thread_local std::vector<Record>* heldRecords = nullptr;

void cut(std::string& text) {
  if (text.size() > kMaxAttrBytes) text = Excerpt(text, kMaxAttrBytes);
}

// The limit applies to each text separately, at every depth of nesting, not to the record as a
// whole.
void cutLongValues(std::vector<Attr>& attrs) {
  for (auto& attr : attrs) {
    if (auto* text = std::get_if<std::string>(&attr.value)) {
      cut(*text);
    } else if (auto* group = std::get_if<Group>(&attr.value)) {
      cutLongValues(*group);
    } else if (auto* rendered = std::get_if<Rendered>(&attr.value)) {
      if (rendered->json.size() > kMaxAttrBytes || rendered->text.size() > kMaxAttrBytes) {
        // Moved out first, because assigning to attr.value destroys the Rendered that this pointer
        // refers to.
        std::string plain = std::move(rendered->text);
        cut(plain);
        attr.value = std::move(plain);  // a cut JSON form would not parse: the text form stands in
      }
    }
  }
}

// Asks for the level again, since the handler may have been replaced while the record was held.
void emit(const std::shared_ptr<Handler>& handler, const Record& record) {
  if (handler && handler->Enabled(record.level)) handler->Handle(record);
}

}  // namespace

std::string Excerpt(std::string_view text, std::size_t maxBytes, std::uint64_t totalBytes) {
  const std::uint64_t whole = std::max<std::uint64_t>(totalBytes, text.size());
  // A text that fits is still marked when it is just the start of a longer one: 10 bytes with a
  // total of 50 keep all 10 and gain the mark for 50. The mark comes on top of maxBytes.
  if (whole <= maxBytes && whole == text.size()) return std::string(text);
  std::size_t end = std::min(maxBytes, text.size());
  // Back to the start of a UTF-8 sequence, so that no character is split.
  if (end < text.size()) {
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  return std::string(text.substr(0, end)) + "...[cut: " + std::to_string(whole) + " bytes]";
}

void SetDefault(std::shared_ptr<Handler> handler) { current().store(std::move(handler)); }

std::shared_ptr<Handler> Default() { return current().load(); }

bool Flush(std::chrono::milliseconds limit) {
  auto handler = Default();
  return !handler || handler->Flush(limit);
}

void Log(Level level, std::string_view message, std::vector<Attr> attrs) {
  // Comes before the level check, so the board hears of warnings the handler would refuse, with
  // their values still uncut.
  if (level >= Level::Warn) status::Problem(level, message, attrs);
  auto handler = Default();
  if (!handler || !handler->Enabled(level)) return;
  cutLongValues(attrs);
  // The time is taken here, so a held record shows when it was logged, not when it was released.
  Record record{std::chrono::system_clock::now(), level, std::string(message), std::move(attrs)};
  if (quietDepth > 0) {
    if (heldRecords == nullptr) heldRecords = new std::vector<Record>();
    heldRecords->push_back(std::move(record));
    return;
  }
  handler->Handle(record);
}

Attr FirstNames(std::string key, const std::vector<std::string>& names, std::size_t shown) {
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < shown; ++i) {
    if (i > 0) text += ", ";
    text += names[i];
  }
  // With 12 names and 10 shown, the text ends in " and 2 more".
  if (names.size() > shown) text += " and " + std::to_string(names.size() - shown) + " more";
  return {std::move(key), std::move(text)};
}

void QuietMutex::lock() {
  mu_.lock();
  // Counted after the lock is obtained, so waiting for it does not count as holding it. The
  // counter is per thread and needs no synchronisation.
  ++quietDepth;
}

bool QuietMutex::try_lock() {
  if (!mu_.try_lock()) return false;
  ++quietDepth;
  return true;
}

void QuietMutex::unlock() {
  std::unique_ptr<std::vector<Record>> held;
  // With two locks held, the first unlock goes from 2 to 1 and keeps the list; the second reaches
  // 0 and takes it. The list is detached before output starts, so a handler that logs does not add
  // to it.
  if (--quietDepth == 0) held.reset(std::exchange(heldRecords, nullptr));
  mu_.unlock();
  if (!held) return;
  auto handler = Default();
  // Bypasses Log, which has already reported these records to the status board and cut them.
  for (const auto& record : *held) emit(handler, record);
}

}  // namespace halvern::logging
