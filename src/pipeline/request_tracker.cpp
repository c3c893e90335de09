#include "pipeline/request_tracker.h"

#include <iterator>

#include "platform/memory.h"

namespace halvern::pipeline {

namespace {

std::size_t heldBytes(const std::optional<SentResponse>& sent) {
  return sent ? sent->packet.payload.size() : 0;
}

}  // namespace

std::optional<RequestTracker::Earlier> RequestTracker::Begin(const std::string& id, Deadline expires) {
  const auto now = clock_.SteadyNow();
  std::lock_guard lock(mu_);
  auto it = requests_.find(id);
  // A run still going on keeps its identifier even past its expiry: two runs never overlap.
  if (it != requests_.end() && (it->second.expires > now || it->second.status == Stage::Running)) {
    it->second.expires = std::max(it->second.expires, expires);
    return Earlier{it->second.status, it->second.sent};
  }
  if (it != requests_.end()) {
    heldBytes_ -= heldBytes(it->second.sent);
    requests_.erase(it);
  }
  requests_.emplace(id, RequestStatus{Stage::Running, expires, std::nullopt});
  return std::nullopt;
}

void RequestTracker::Answered(const std::string& id, std::optional<SentResponse> sent) {
  std::lock_guard lock(mu_);
  auto it = requests_.find(id);
  if (it == requests_.end()) return;
  it->second.status = Stage::Answered;
  if (sent && heldBytes_ + sent->packet.payload.size() <= kHeldResponseBytes) {
    heldBytes_ += sent->packet.payload.size();
    it->second.sent = std::move(sent);
  }
}

std::optional<Deadline> RequestTracker::Expires(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = requests_.find(id);
  if (it == requests_.end()) return std::nullopt;
  return it->second.expires;
}

void RequestTracker::ClearExpired() {
  const auto now = clock_.SteadyNow();
  std::size_t released = 0;
  {
    std::lock_guard lock(mu_);
    for (auto it = requests_.begin(); it != requests_.end();) {
      // A record still running stays: its run owns it and ends it with Answered.
      if (it->second.expires >= now || it->second.status == Stage::Running) {
        ++it;
        continue;
      }
      released += heldBytes(it->second.sent);
      it = requests_.erase(it);
    }
    heldBytes_ -= released;
  }
  // The responses of a burst are held until their requests expire, long after the burst's own
  // memory went back; without this they would stay resident until the next burst ends.
  if (released > 0) platform::ReleaseFreeMemory();
}

std::size_t RequestTracker::Size() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

}  // namespace halvern::pipeline
