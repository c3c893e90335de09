#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "mqtt/broker_client.h"
#include "util/clock.h"
#include "util/context.h"

namespace halvern::pipeline {

// How often a response that has no live client to go out on looks again.
inline constexpr std::chrono::seconds kPublishRetryInterval{5};

// The wait of a publish that has no live client: it sleeps until the next look, and a client's
// registration or connection, or Close, wakes every sleeper at once.
class ClientWait {
 public:
  explicit ClientWait(util::Clock& clock);

  // The context a wait sleeps under: ended by the next Wake or Close. Taken before a publish looks
  // for a client, so that a connection made while it looks still wakes the sleep.
  util::Context WakeContext() const;
  // Sleeps until the next look for a live client; false when the deadline or Close came first.
  bool Wait(const util::Context& wake, const std::string& messageID, const mqtt::ClientID& preferredID,
            util::Clock::SteadyTime deadline) const;

  void Wake();
  // Ends every wait at once and lets no new one begin.
  void Close();

 private:
  bool isClosed() const;

  util::Clock& clock_;
  mutable std::mutex mu_;
  util::Context wake_;
  bool closed_ = false;
};

}  // namespace halvern::pipeline
