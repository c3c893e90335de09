#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "pipeline/publisher.h"
#include "util/clock.h"

namespace halvern::pipeline {

// Sealed responses held for repeats, in payload bytes; beyond it a repeat is still not run, but
// gets no second copy of its answer.
inline constexpr std::size_t kHeldResponseBytes = std::size_t{64} * 1024 * 1024;

// Keeps each message identifier for the lifetime of its request, so that a repeat of it (the
// service repeats a request it has not heard back from) never runs the request a second time:
// while the first run goes on, the repeat leaves the answer to it; once answered, the repeat gets
// the same sealed response again.
class RequestTracker {
 public:
  enum class Stage { Running, Answered };
  // What an identifier already claimed has come to.
  struct Earlier {
    Stage stage = Stage::Running;
    std::optional<SentResponse> sent;  // when answered and still held
  };

  explicit RequestTracker(const util::Clock& clock = util::SystemClock()) : clock_(clock) {}

  // Claims the identifier for a run until it expires (nothing returned: the caller runs it), or
  // tells what the earlier claim has come to. A repeat that lives longer extends the record.
  std::optional<Earlier> Begin(const std::string& id, Deadline expires);
  // The run is over; sent is its response as it went out, none when it could not be published.
  void Answered(const std::string& id, std::optional<SentResponse> sent);
  // When the request under this identifier ends: its own expiry, or a longer-lived repeat's.
  std::optional<Deadline> Expires(const std::string& id) const;
  // Removes the records whose request has expired.
  void ClearExpired();
  std::size_t Size() const;

 private:
  struct RequestStatus {
    Stage status = Stage::Running;
    Deadline expires;
    std::optional<SentResponse> sent;
  };

  const util::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, RequestStatus> requests_;
  std::size_t heldBytes_ = 0;
};

}  // namespace halvern::pipeline
