#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/piped_process.h"
#include "util/error.h"

namespace halvern::testing {

// One message the service side received, as its own MQTT client saw it.
struct ServiceMessage {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
  // The PUBLISH properties under their MQTT 5 names ("MessageExpiryInterval", ...); empty: none.
  nlohmann::json properties = nlohmann::json::object();
};

// The cloud service's MQTT client: python3-paho-mqtt through /usr/bin/python3, an implementation
// independent of the broker's, connected over TLS to the test's mosquitto with a persistent
// session and subscribed to one topic filter (subscribed again on every reconnection).
class ServiceSide {
 public:
  static constexpr auto kStartTimeLimit = std::chrono::seconds(20);

  // Starts the client; it connects and subscribes in the background.
  ServiceSide(const std::filesystem::path& dir, int port, const std::filesystem::path& caFile,
              const std::string& clientID, const std::string& topicFilter);
  // Waits until the first subscription is granted; throws when it is not.
  void WaitUntilReady();
  ~ServiceSide();

  // Publishes and waits for the PUBACK (QoS 1) or the hand-over to the socket (QoS 0). With
  // expirySeconds the PUBLISH carries a Message Expiry Interval; with retain the server keeps it for
  // later subscribers. While the broker is down a QoS 1
  // message waits in the client for its reconnection, within timeout.
  util::Status Publish(const std::string& topic, const std::string& payload,
                       std::optional<std::uint32_t> expirySeconds, int qos = 1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10), bool retain = false);

  // Every message received so far, in arrival order.
  std::vector<ServiceMessage> Messages() const;
  // Waits until count received messages (old ones included) satisfy match; gives them in
  // arrival order, or nothing after the timeout.
  std::optional<std::vector<ServiceMessage>> WaitFor(const std::function<bool(const ServiceMessage&)>& match,
                                                     std::size_t count, std::chrono::milliseconds timeout);

  // How many times the subscription was granted (once per connection).
  int Subscriptions() const;
  bool WaitForSubscriptions(int count, std::chrono::milliseconds timeout);
  // The client's standard error (paho's complaints, a Python traceback).
  std::string ErrorLog() const;

 private:
  void onLine(const std::string& line);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceMessage> messages_;
  std::map<std::int64_t, std::optional<std::string>> publishes_;  // command id -> failure text
  std::int64_t nextID_ = 1;
  int subscriptions_ = 0;
  std::unique_ptr<PipedProcess> process_;
};

}  // namespace halvern::testing
