/*
 * Lets publishers without a live client sleep until a retry is worthwhile. A publisher takes
 * WakeContext, looks for a client, then calls Wait with that context; Wake and Close cancel it,
 * which ends the sleep.
 */
#include "pipeline/client_wait.h"

#include "logging/logger.h"

namespace halvern::pipeline {

ClientWait::ClientWait(util::Clock& clock) : clock_(clock), wake_(util::Context::Background().WithCancel()) {}

util::Context ClientWait::WakeContext() const {
  std::lock_guard lock(mu_);
  return wake_;
}

bool ClientWait::Wait(const util::Context& wake, const std::string& messageID,
                      const mqtt::ClientID& preferredID, util::Clock::SteadyTime deadline) const {
  if (clock_.SteadyNow() >= deadline || isClosed()) {
    logging::Error("No active MQTT client available. Unable to publish response",
                   {{"messageID", messageID}, {"preferredID", preferredID}});
    return false;
  }
  logging::Warn("No active MQTT client; waiting for reconnection before publishing",
                {{"messageID", messageID}, {"preferredID", preferredID}});
  clock_.SleepFor(wake, kPublishRetryInterval);
  // Says only that another look is due, not that a client was found.
  return true;
}

void ClientWait::Wake() {
  std::lock_guard lock(mu_);
  wake_.Cancel();
  // Later sleepers need a context that has not ended; after Close the cancelled one stays, so no
  // sleep can last.
  if (!closed_) wake_ = util::Context::Background().WithCancel();
}

void ClientWait::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  wake_.Cancel();
}

bool ClientWait::isClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace halvern::pipeline
