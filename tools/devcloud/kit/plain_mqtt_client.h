#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/error.h"

namespace halvern::devkit {

// The plainest MQTT 5 client there is: one blocking TLS socket written straight on OpenSSL, one
// thread, packets encoded by hand, no session. It is the floor that the benchmarks hold the
// broker's own client against, so it does nothing that a round trip does not need: the caller
// writes pre-encoded packets and reads what comes back, on its own thread.
class PlainMqttClient {
 public:
  struct Packet {
    std::uint8_t header = 0;  // type in the high nibble, flags in the low one
    std::string body;         // everything after the remaining length
    int Type() const { return header >> 4; }
  };
  struct ReceivedPublish {
    std::string topic;
    std::string payload;
    std::uint16_t packetID = 0;  // 0 for QoS 0
  };

  static constexpr int kPublish = 3;
  static constexpr int kPuback = 4;

  // Connects to 127.0.0.1:port over TLS (trusting caFile, TCP_NODELAY), sends CONNECT (clean
  // start, keep-alive off) and reads the CONNACK. Reads give up after ioTimeout.
  static util::Result<std::unique_ptr<PlainMqttClient>> Connect(int port, const std::string& caFile,
                                                                const std::string& clientID,
                                                                std::chrono::milliseconds ioTimeout);
  // The TCP connection and the TLS handshake alone, no MQTT.
  static util::Result<std::unique_ptr<PlainMqttClient>> OpenTls(int port, const std::string& caFile,
                                                                std::chrono::milliseconds ioTimeout);

  // The server's Receive Maximum from the CONNACK: how many QoS 1 publishes may be unacknowledged.
  int ReceiveMaximum() const { return receiveMaximum_; }
  ~PlainMqttClient();
  PlainMqttClient(const PlainMqttClient&) = delete;
  PlainMqttClient& operator=(const PlainMqttClient&) = delete;

  // SUBSCRIBE at QoS 1 and its SUBACK (anything else arriving first is an error).
  util::Status Subscribe(const std::string& filter);

  util::Status Write(const std::string& bytes);
  util::Result<Packet> Read();
  // How long a read waits before it fails (set at Connect).
  void SetReadTimeout(std::chrono::milliseconds timeout);
  // With read-ahead on, OpenSSL reads as much as has arrived into its buffer and takes records
  // from there: one receive per record instead of two (its header, then its body).
  void SetReadAhead(bool on);

  // Pre-encoded packets.
  static std::string EncodePublish(const std::string& topic, const std::string& payload,
                                   std::uint16_t packetID, std::optional<std::uint32_t> expirySeconds = {});
  static std::string EncodePuback(std::uint16_t packetID);
  static util::Result<ReceivedPublish> DecodePublish(const Packet& packet);

 private:
  PlainMqttClient() = default;
  util::Status fill(std::size_t need);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string in_;  // read and not yet taken
  int receiveMaximum_ = 65535;
};

}  // namespace halvern::devkit
