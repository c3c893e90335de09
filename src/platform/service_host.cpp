#include "platform/service_host.h"

namespace halvern::platform {

ChangeRequestQueue::ChangeRequestQueue() : state_(std::make_shared<State>()) {}

void ChangeRequestQueue::Push(const ChangeRequest& request) {
  {
    std::lock_guard lock(state_->mu);
    state_->requests.push_back(request);
  }
  state_->cv.notify_all();
}

std::optional<ChangeRequest> ChangeRequestQueue::Next(const util::Context& wake) {
  auto reg = wake.OnDone([state = state_] {
    // Under the lock, so that the wake-up cannot fall between the waiter's test and its sleep.
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return wake.Done() || !state_->requests.empty(); });
  if (wake.Done()) return std::nullopt;
  ChangeRequest request = state_->requests.front();
  state_->requests.pop_front();
  return request;
}

}  // namespace halvern::platform
