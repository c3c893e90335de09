/*
 * Forwards the bootstrapper's events to the lifecycle handler, turning timings into a deadline and
 * errors into text on the way. The lambdas capture by reference and own nothing.
 */
#include "connection/bind_lifecycle.h"

namespace halvern::connection {

void BindLifecycle(Bootstrapper& bootstrapper, LifecycleHandler& handler, pipeline::Publisher& publisher) {
  bootstrapper.onBootstrap = [&handler](const model::ConnectionInfo& info) {
    // A lifetime of 3600 s and an overlap of 300 s give a deadline 3300 s from now, read from the
    // clock that failures are later judged by.
    handler.SetStaleCredsAt(
        info.clientID, handler.Clock().WallNow() + std::chrono::seconds(info.mqttDisconnectSeconds -
                                                                        info.clientRotateOverlapSeconds));
  };
  bootstrapper.onConnectionSuccess = [&handler, &publisher](const mqtt::ClientID& id) {
    handler.OnConnectionSuccess(id);
    publisher.NotifyClientConnected();
  };
  bootstrapper.onConnectionFailure = [&handler](const mqtt::ClientID& id, const util::Error& error) {
    handler.OnConnectionFailure(id, error.Text());
  };
  bootstrapper.onServerDisconnect = [&handler](const mqtt::ClientID& id, std::uint8_t reasonCode,
                                               const std::string& reason) {
    handler.OnDisconnection(id, reasonCode, reason);
  };
  bootstrapper.onClientError = [&handler](const mqtt::ClientID& id, const util::Error& error) {
    // 0x80 is not a code that sends the broker elsewhere, so this is logged and starts no
    // reconnection.
    handler.OnDisconnection(id, kReasonClientError, error.Text());
  };
}

}  // namespace halvern::connection
