#include "pipeline/request_tracker.h"

#include <chrono>
#include <iterator>

namespace halvern::pipeline {

void RequestTracker::Start(const std::string& id, std::int64_t seconds) {
  const auto expires = clock_.Now() + std::chrono::seconds(seconds);
  std::lock_guard lock(mu);
  requests[id] = requestStatus{Stage::Started, expires};
}

void RequestTracker::Executed(const std::string& id) {
  std::lock_guard lock(mu);
  if (auto it = requests.find(id); it != requests.end()) it->second.status = Stage::Executed;
}

void RequestTracker::Responded(const std::string& id) {
  std::lock_guard lock(mu);
  if (auto it = requests.find(id); it != requests.end()) it->second.status = Stage::Responded;
}

bool RequestTracker::IsCompleted(const std::string& id) const {
  std::lock_guard lock(mu);
  auto it = requests.find(id);
  return it != requests.end() && it->second.status != Stage::Started;
}

void RequestTracker::Clear(const std::string& id) {
  std::lock_guard lock(mu);
  requests.erase(id);
}

std::int64_t RequestTracker::RemainingSeconds(const std::string& id) const {
  const auto now = clock_.Now();
  std::lock_guard lock(mu);
  auto it = requests.find(id);
  if (it == requests.end() || it->second.expires <= now) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(it->second.expires - now).count();
}

void RequestTracker::ClearExpired() {
  const auto now = clock_.Now();
  std::lock_guard lock(mu);
  std::erase_if(requests, [&](const auto& entry) { return entry.second.expires < now; });
}

std::size_t RequestTracker::Size() const {
  std::lock_guard lock(mu);
  return requests.size();
}

}  // namespace halvern::pipeline
