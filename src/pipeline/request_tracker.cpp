#include "pipeline/request_tracker.h"

#include <iterator>

namespace halvern::pipeline {

namespace {

std::size_t HeldBytes(const std::optional<SentResponse>& sent) {
  return sent ? sent->packet.payload.size() : 0;
}

}  // namespace

std::optional<RequestTracker::Earlier> RequestTracker::Begin(const std::string& id, Deadline expires) {
  const auto now = clock_.SteadyNow();
  std::lock_guard lock(mu);
  auto it = requests.find(id);
  // A run still going on keeps its identifier even past its expiry: two runs never overlap.
  if (it != requests.end() && (it->second.expires > now || it->second.status == Stage::Running)) {
    it->second.expires = std::max(it->second.expires, expires);
    return Earlier{it->second.status, it->second.sent};
  }
  if (it != requests.end()) {
    heldBytes_ -= HeldBytes(it->second.sent);
    requests.erase(it);
  }
  requests.emplace(id, requestStatus{Stage::Running, expires, std::nullopt});
  return std::nullopt;
}

void RequestTracker::Answered(const std::string& id, std::optional<SentResponse> sent) {
  std::lock_guard lock(mu);
  auto it = requests.find(id);
  if (it == requests.end()) return;
  it->second.status = Stage::Answered;
  if (sent && heldBytes_ + sent->packet.payload.size() <= kHeldResponseBytes) {
    heldBytes_ += sent->packet.payload.size();
    it->second.sent = std::move(sent);
  }
}

void RequestTracker::ClearExpired() {
  const auto now = clock_.SteadyNow();
  std::lock_guard lock(mu);
  for (auto it = requests.begin(); it != requests.end();) {
    // A record still running stays: its run owns it and ends it with Answered.
    if (it->second.expires >= now || it->second.status == Stage::Running) {
      ++it;
      continue;
    }
    heldBytes_ -= HeldBytes(it->second.sent);
    it = requests.erase(it);
  }
}

std::size_t RequestTracker::Size() const {
  std::lock_guard lock(mu);
  return requests.size();
}

}  // namespace halvern::pipeline
