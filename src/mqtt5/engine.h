#pragma once

// The I/O side of the client: drives the protocol session over the current connection. Every
// member function runs on the client's I/O thread, which alone touches the stream, the timers
// and the session.

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_timer.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mqtt5/session.h"
#include "mqtt5/stream.h"

namespace halvern::mqtt5 {

// A blocking call's request and, once finished, its result. The caller waits on it; the I/O
// thread fills it in.
struct OperationCall {
  enum class Kind { Subscribe, Unsubscribe, Publish };
  Kind kind = Kind::Publish;
  std::vector<Subscription> subscriptions;
  std::vector<std::string> topic_filters;
  Properties properties;
  mqtt5::Publish publish;

  // Set and read on the I/O thread only.
  OperationId id = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool abandoned = false;                     // the caller stopped waiting
  std::optional<util::Result<Event>> result;  // the finishing event, or an error

  void Finish(util::Result<Event> r) {
    {
      std::lock_guard lock(mu);
      if (result) return;
      result = std::move(r);
    }
    cv.notify_all();
  }
};

// How a connection ended.
struct ConnectionEnd {
  bool was_connected = false;  // a CONNACK had accepted it
  bool by_client = false;      // Stop() ended it
  std::variant<util::Error, ConnectRejected, ServerDisconnected> reason;
};

struct EngineCallbacks {
  std::function<void(std::uint64_t connection, const Connack&, std::uint16_t keep_alive)> connected;
  std::function<void(std::uint64_t connection, ConnectionEnd)> ended;
  std::function<void(mqtt5::Publish, DeliveryId)> message;
};

class Engine {
 public:
  Engine(asio::io_context& io, SessionConfig config, EngineCallbacks callbacks);

  // Takes over a fresh connection: sends CONNECT and waits for the CONNACK until connect_deadline.
  void Attach(std::uint64_t connection, Stream stream,
              std::chrono::steady_clock::time_point connect_deadline);
  void Start(const std::shared_ptr<OperationCall>& call);
  void Cancel(const std::shared_ptr<OperationCall>& call);
  void Acknowledge(DeliveryId delivery);
  // Sends DISCONNECT when connected, closes the connection and fails every operation. Final.
  void Shutdown();

 private:
  // One connection's stream and buffers; handlers hold it so that buffers outlive their I/O.
  struct Link {
    explicit Link(Stream s) : stream(std::move(s)), read_buffer(kReadBufferSize) {}
    static constexpr std::size_t kReadBufferSize = std::size_t{16} * 1024;
    Stream stream;
    std::vector<std::uint8_t> read_buffer;
    Bytes writing;
    bool closed = false;
  };

  void Pump();
  void Handle(Event& event);
  void Write(Bytes bytes);
  void StartWrite();
  void StartRead();
  void OnIoError(const char* what, const asio::error_code& ec);
  void ArmTimer();
  void EndConnection(ConnectionEnd end);
  void CloseStream();
  void Complete(OperationId id, util::Result<Event> result);

  Session session_;
  EngineCallbacks callbacks_;
  bool shut_down_ = false;

  // The current connection. Handlers of earlier connections see another number and do nothing.
  std::uint64_t connection_ = 0;
  std::shared_ptr<Link> link_;
  bool connected_ = false;
  bool closing_ = false;  // ending: write what is left, then close
  Bytes pending_;         // output waiting for the write in progress
  bool write_in_progress_ = false;

  asio::system_timer session_timer_;
  asio::steady_timer connect_timer_;
  asio::steady_timer close_timer_;

  std::map<OperationId, std::shared_ptr<OperationCall>> operations_;
};

}  // namespace halvern::mqtt5
