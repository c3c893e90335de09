#pragma once

// The I/O side of the client: drives the protocol session over the current connection.
//
// One lock guards the session, the connection and the operations, and the thread that holds it
// may read and write the connection, never blocking on it. A caller writes its own packet; while
// it waits for the acknowledgement it reads the connection itself, woken straight by the kernel,
// so a round trip needs no hand-over between threads. One caller reads at a time (the reader);
// other callers wait until they are woken, and the next of them reads when the reader is done.
// While no caller reads, the I/O thread does (ReadyWatch tells it when). Attaching a connection,
// shutting down and the timers belong to the I/O thread. Where a waiter cannot watch a socket
// (kCallersDoIo false), callers hand their operations to the I/O thread, which alone does I/O.

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "logging/logger.h"
#include "mqtt5/ready_watch.h"
#include "mqtt5/session.h"
#include "mqtt5/stream.h"
#include "mqtt5/waiter.h"
#include "util/context.h"

namespace halvern::mqtt5 {

// A blocking call's request and, once finished, its result.
struct OperationCall {
  enum class Kind { Subscribe, Unsubscribe, Publish };
  Kind kind = Kind::Publish;
  std::vector<Subscription> subscriptions;
  std::vector<std::string> topicFilters;
  Properties properties;
  mqtt5::Publish publish;

  // Under the engine's lock.
  OperationId id = 0;
  bool abandoned = false;                     // the caller stopped waiting
  std::optional<util::Result<Event>> result;  // the finishing event, or an error
  std::shared_ptr<Waiter> waiter;             // the caller's
};

// How a connection ended.
struct ConnectionEnd {
  bool wasConnected = false;  // a CONNACK had accepted it
  bool byClient = false;      // Stop() ended it
  std::variant<util::Error, ConnectRejected, ServerDisconnected> reason;
};

// Called under the engine's lock, on whichever thread is driving the connection.
struct EngineCallbacks {
  std::function<void(std::uint64_t connection, const Connack&, std::uint16_t keepAlive)> connected;
  std::function<void(std::uint64_t connection, ConnectionEnd)> ended;
  // True when the message was taken at once: the engine acknowledges it then and there.
  std::function<bool(mqtt5::Publish, DeliveryId)> message;
};

class Engine {
 public:
  static constexpr bool kCallersDoIo = ReadyWatch::kPausable;
  // Every protocol time limit runs on this timer's clock, the monotonic one.
  using Timer = asio::steady_timer;

  Engine(asio::io_context& io, SessionConfig config, EngineCallbacks callbacks);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Before any other call: makes the descriptors the engine waits on (see ReadyWatch::Open).
  util::Status Open() { return watch_.Open(); }

  // I/O thread. Takes over a fresh connection: sends CONNECT and waits for the CONNACK until
  // connect_deadline.
  void Attach(std::uint64_t connection, Stream stream, TimePoint connectDeadline);
  // I/O thread. Sends DISCONNECT when connected, closes the connection and fails every
  // operation. Final.
  void Shutdown();

  // Any thread but the I/O thread: runs one operation until it finishes or ctx ends.
  util::Result<Event> Run(const util::Context& ctx, const std::shared_ptr<OperationCall>& call);
  // Any thread but the I/O thread: the handlers of a received QoS 1 message have returned.
  void Acknowledge(DeliveryId delivery);

 private:
  struct Link {
    explicit Link(Stream s) : stream(std::move(s)) {}
    Stream stream;
    bool closed = false;
    bool failed = false;  // a read or write failed: nothing more goes out
  };

  // Everything below runs under mu_.
  bool onIoThread() const;
  // Runs fn on the I/O thread: at once when already there, else posted (and then under mu_).
  void defer(std::function<void()> fn);

  void start(const std::shared_ptr<OperationCall>& call);
  void settle(OperationCall& call, util::Result<Event> result);
  void complete(OperationId id, util::Result<Event> result);
  void acknowledgeLocked(DeliveryId delivery);
  void pump();
  void handle(Event& event);
  void write(std::span<const std::uint8_t> bytes);
  void flush();
  void afterWrite();
  // Reads and handles what has arrived until nothing more is there; for a reading caller whose
  // operation has finished, only what is already in memory.
  void readAvailable(const OperationCall* reader);
  void readBuffered();
  void onIoError(const util::Error& error);
  void endConnection(ConnectionEnd end);
  void closeStream();
  bool canRead() const;
  // The reader gives up reading; the next waiting caller may take over.
  void stopReading();
  // Takes reading away from the reader (the connection is ending) and wakes it.
  void dropReader();
  void tickIfDue();
  void armTimer();
  void setTimer(TimePoint at);  // I/O thread
  void watch();                 // I/O thread
  void onReady();               // I/O thread

  asio::io_context& io_;
  // Quiet: what the session or a callback logs under it goes out once it is released.
  logging::QuietMutex mu_;
  Session session_;
  EngineCallbacks callbacks_;
  bool shutDown_ = false;

  // The current connection. Deferred work and timers of earlier connections see another number.
  std::uint64_t connection_ = 0;
  std::unique_ptr<Link> link_;
  bool connected_ = false;
  bool closing_ = false;  // ending: write what is left, then close

  Timer sessionTimer_;
  std::optional<TimePoint> armed_;  // when session_timer_ fires; it may be early, never late
  Timer connectTimer_;
  Timer closeTimer_;
  ReadyWatch watch_;
  std::vector<std::uint8_t> readBuffer_;
  Bytes spareOutput_;
  std::vector<Event> spareEvents_;

  std::map<OperationId, std::shared_ptr<OperationCall>> operations_;
  OperationCall* reader_ = nullptr;     // the caller reading the connection, if any
  std::deque<OperationCall*> waiting_;  // callers waiting without reading, oldest first
};

}  // namespace halvern::mqtt5
