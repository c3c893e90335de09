#include "connection/bind_lifecycle.h"

namespace halvern::connection {

void BindLifecycle(Bootstrapper& bootstrapper, LifecycleHandler& handler, pipeline::Publisher& publisher) {
  bootstrapper.OnBootstrap = [&handler](const model::ConnectionInfo& info) {
    handler.SetStaleCredsAt(
        info.ClientID, handler.clock().WallNow() + std::chrono::seconds(info.MqttDisconnectSeconds -
                                                                        info.ClientRotateOverlapSeconds));
  };
  bootstrapper.OnConnectionSuccess = [&handler, &publisher](const mqtt::clientID& id) {
    handler.OnConnectionSuccess(id);
    publisher.NotifyClientConnected();
  };
  bootstrapper.OnConnectionFailure = [&handler](const mqtt::clientID& id, const util::Error& error) {
    handler.OnConnectionFailure(id, error.Text());
  };
  bootstrapper.OnServerDisconnect = [&handler](const mqtt::clientID& id, std::uint8_t reasonCode,
                                               const std::string& reason) {
    handler.OnDisconnection(id, reasonCode, reason);
  };
  bootstrapper.OnClientError = [&handler](const mqtt::clientID& id, const util::Error& error) {
    handler.OnDisconnection(id, kReasonClientError, error.Text());
  };
}

}  // namespace halvern::connection
