#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "util/clock.h"

namespace halvern::pipeline {

// Follows each message identifier from the start of its execution to its response, so that a
// repeated message is not run twice, and gives a request's remaining lifetime.
class RequestTracker {
 public:
  explicit RequestTracker(const util::Clock& clock = util::SystemClock()) : clock_(clock) {}

  // A new record (started, expiring seconds from now), replacing any record for the identifier.
  void Start(const std::string& id, std::int64_t seconds);
  void Executed(const std::string& id);
  void Responded(const std::string& id);
  // True once the request has been executed (or answered).
  bool IsCompleted(const std::string& id) const;
  void Clear(const std::string& id);
  // Whole seconds until the record expires, rounded down; 0 without a record or once passed.
  std::int64_t RemainingSeconds(const std::string& id) const;
  // Removes the records whose expiry has passed: those of tasks that ended abnormally.
  void ClearExpired();
  std::size_t Size() const;

 private:
  enum class Stage { Started, Executed, Responded };
  struct requestStatus {
    Stage status = Stage::Started;
    util::Clock::time_point expires;
  };

  const util::Clock& clock_;
  mutable std::mutex mu;
  std::map<std::string, requestStatus> requests;
};

}  // namespace halvern::pipeline
