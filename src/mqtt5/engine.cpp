#include "mqtt5/engine.h"

#include <asio/post.hpp>

#include "util/overloaded.h"

namespace halvern::mqtt5 {
namespace {

// How long a closing connection may take to write its last bytes (a DISCONNECT) before the
// socket is closed regardless: a server that stops reading must not hold up Stop().
constexpr auto kCloseGrace = std::chrono::seconds(2);
constexpr std::size_t kReadBufferSize = std::size_t{16} * 1024;

TimePoint now() { return std::chrono::steady_clock::now(); }

util::Error connectionDown() {
  return util::Error(std::string(kConnectionDownMessage), util::ErrorKind::ConnectionLost);
}

std::optional<TimePoint> earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

Engine::Engine(asio::io_context& io, SessionConfig config, EngineCallbacks callbacks)
    : io_(io),
      session_(std::move(config)),
      callbacks_(std::move(callbacks)),
      sessionTimer_(io),
      connectTimer_(io),
      closeTimer_(io),
      watch_(io),
      readBuffer_(kReadBufferSize) {}

// The connection's socket may be bound to the watch's own I/O context: it goes first.
Engine::~Engine() { link_.reset(); }

bool Engine::onIoThread() const { return io_.get_executor().running_in_this_thread(); }

void Engine::defer(std::function<void()> fn) {
  if (onIoThread()) {
    fn();
    return;
  }
  asio::post(io_, [this, fn = std::move(fn)] {
    std::lock_guard lock(mu_);
    fn();
  });
}

// --- I/O thread: connections, shutdown, timers, reading while no caller does -------------------

void Engine::Attach(std::uint64_t connection, Stream stream, TimePoint connectDeadline) {
  std::lock_guard lock(mu_);
  if (shutDown_) {
    stream.Close();
    callbacks_.ended(connection, ConnectionEnd{false, true, util::Error("client stopped")});
    return;
  }
  // The previous connection may still be writing its last bytes to a server that stopped
  // reading; its grace timer would no longer close it.
  closeStream();
  connection_ = connection;
  link_ = std::make_unique<Link>(std::move(stream));
  connected_ = false;
  closing_ = false;
  link_->stream.Prepare();
  util::Status ready = watch_.Attach(link_->stream);
  if (ready) ready = session_.Open(now());
  if (!ready) {
    endConnection(ConnectionEnd{false, false, ready.error()});
    return;
  }
  connectTimer_.expires_at(connectDeadline);
  connectTimer_.async_wait([this, connection](const asio::error_code& ec) {
    if (ec) return;
    std::lock_guard guard(mu_);
    if (connection != connection_ || connected_ || closing_) return;
    util::Error error("no CONNACK within the connect time limit", util::ErrorKind::Timeout);
    session_.Closed(now(), error);
    pump();
    endConnection(ConnectionEnd{false, false, error});
  });
  watch();
  pump();
}

void Engine::Shutdown() {
  std::lock_guard lock(mu_);
  if (shutDown_) return;
  shutDown_ = true;
  session_.Disconnect(now());
  pump();
  if (link_ && !link_->closed && !closing_) {
    endConnection(ConnectionEnd{connected_, true, util::Error("client stopped")});
  }
  auto left = std::move(operations_);
  for (auto& [id, call] : left) settle(*call, util::Fail(connectionDown()));
  sessionTimer_.cancel();
  connectTimer_.cancel();
  armed_.reset();
}

void Engine::watch() {
  if (shutDown_ || !link_ || link_->closed) return;
  watch_.AsyncWait([this](const asio::error_code& ec) {
    std::lock_guard lock(mu_);
    if (!ec) onReady();
    watch();
  });
}

void Engine::onReady() {
  if (!link_ || link_->closed || link_->failed) return;
  if (link_->stream.HasOutput()) flush();
  // A reading caller handles the input; it puts the socket back when it is done.
  if (!reader_) readAvailable(nullptr);
}

void Engine::armTimer() {
  if (shutDown_) return;
  const auto deadline = session_.NextDeadline();
  // A deadline that moves later leaves the timer early, and its Tick does nothing. Only packet
  // time limits move earlier, and a caller who set one also waits for it (TickIfDue).
  if (!deadline || (armed_ && *armed_ <= *deadline)) return;
  if (kCallersDoIo && !onIoThread()) return;
  armed_ = *deadline;
  setTimer(*deadline);
}

void Engine::setTimer(TimePoint at) {
  sessionTimer_.expires_at(at);
  sessionTimer_.async_wait([this](const asio::error_code& ec) {
    if (ec) return;
    std::lock_guard lock(mu_);
    armed_.reset();
    session_.Tick(now());
    pump();
  });
}

// --- callers -----------------------------------------------------------------------------------

util::Result<Event> Engine::Run(const util::Context& ctx, const std::shared_ptr<OperationCall>& call) {
  if (auto err = ctx.Err()) return util::Fail(*err);
  auto waiter = Waiter::ForThisThread();
  if (!waiter) return util::Fail(waiter.error());
  call->waiter = std::move(*waiter);
  auto registration = ctx.OnDone([waiter = call->waiter] { waiter->Wake(); });
  std::unique_lock lock(mu_);
  if constexpr (kCallersDoIo) {
    start(call);
  } else if (shutDown_) {
    settle(*call, util::Fail(connectionDown()));
  } else {
    // Posted before Shutdown has run (it takes mu_), so the I/O thread still runs it.
    asio::post(io_, [this, call] {
      std::lock_guard guard(mu_);
      start(call);
    });
  }
  while (!call->result && !ctx.Done()) {
    if (kCallersDoIo && !reader_ && canRead()) {
      reader_ = call.get();
      watch_.Pause();
    }
    const auto wakeAt = earliest(ctx.Deadline(), kCallersDoIo ? session_.NextDeadline() : std::nullopt);
    if (reader_ == call.get()) {
      const int socket = static_cast<int>(link_->stream.Socket().native_handle());
      const bool wantWrite = link_->stream.HasOutput();
      lock.unlock();
      const Waiter::Ready ready = call->waiter->Wait(socket, wantWrite, wakeAt);
      lock.lock();
      if (reader_ == call.get()) {
        if (ready.writable) flush();
        if (ready.readable && reader_ == call.get()) readAvailable(call.get());
      }
    } else {
      waiting_.push_back(call.get());
      lock.unlock();
      call->waiter->Wait(-1, false, wakeAt);
      lock.lock();
      std::erase(waiting_, call.get());
    }
    if (kCallersDoIo) tickIfDue();
  }
  if (reader_ == call.get()) stopReading();
  auto& result = call->result;
  if (result) return std::move(*result);
  call->abandoned = true;
  if (call->id != 0 && operations_.erase(call->id) > 0) {
    session_.Cancel(call->id);
    pump();
  }
  return util::Fail(ctx.Err().value_or(util::Error::Cancelled()));
}

void Engine::Acknowledge(DeliveryId delivery) {
  if constexpr (kCallersDoIo) {
    std::lock_guard lock(mu_);
    acknowledgeLocked(delivery);
  } else {
    asio::post(io_, [this, delivery] {
      std::lock_guard lock(mu_);
      acknowledgeLocked(delivery);
    });
  }
}

void Engine::acknowledgeLocked(DeliveryId delivery) {
  if (shutDown_) return;
  session_.Acknowledge(delivery, now());
  pump();
}

bool Engine::canRead() const {
  return link_ && !link_->closed && !link_->failed && connected_ && !closing_ && !shutDown_;
}

void Engine::stopReading() {
  reader_ = nullptr;
  // Records that came in with the acknowledgement sit in memory, where no socket event finds them.
  readBuffered();
  watch_.Resume();
  if (!waiting_.empty()) waiting_.front()->waiter->Wake();
}

void Engine::dropReader() {
  if (!reader_) return;
  reader_->waiter->Wake();
  reader_ = nullptr;
  watch_.Resume();
}

void Engine::tickIfDue() {
  const auto next = session_.NextDeadline();
  if (!next || *next > now()) return;
  session_.Tick(now());
  pump();
}

// --- the session and the connection, on whichever thread holds mu_ ----------------------------

void Engine::start(const std::shared_ptr<OperationCall>& call) {
  if (call->abandoned || call->result) return;
  if (shutDown_) {
    settle(*call, util::Fail(connectionDown()));
    return;
  }
  util::Result<OperationId> id = util::Fail("unknown operation");
  switch (call->kind) {
    case OperationCall::Kind::Subscribe:
      id = session_.Subscribe(std::move(call->subscriptions), now(), std::move(call->properties));
      break;
    case OperationCall::Kind::Unsubscribe:
      id = session_.Unsubscribe(std::move(call->topicFilters), now(), std::move(call->properties));
      break;
    case OperationCall::Kind::Publish:
      id = session_.Publish(std::move(call->publish), now());
      break;
  }
  if (!id) {
    settle(*call, util::Fail(id.error()));
    return;
  }
  call->id = *id;
  operations_[*id] = call;
  pump();
}

void Engine::settle(OperationCall& call, util::Result<Event> result) {
  if (call.result) return;
  call.result = std::move(result);
  // A reader that finished its own operation needs no wake-up.
  if (call.waiter && call.waiter.get() != Waiter::OfThisThread()) call.waiter->Wake();
}

void Engine::complete(OperationId id, util::Result<Event> result) {
  auto it = operations_.find(id);
  if (it == operations_.end()) return;
  auto call = std::move(it->second);
  operations_.erase(it);
  settle(*call, std::move(result));
}

void Engine::pump() {
  // Two buffers of each kind take turns with the session's, so that no packet allocates. A pump
  // within a pump (an error while handling an event) finds no spare and allocates.
  Bytes out = std::move(spareOutput_);
  std::vector<Event> events = std::move(spareEvents_);
  // Handling events may queue output (the PUBACKs of messages taken at once): another round sends
  // it, all of a read's PUBACKs in one write.
  do {
    session_.TakeOutput(out);
    if (!out.empty()) write(out);
    session_.TakeEvents(events);
    for (Event& event : events) handle(event);
  } while (!events.empty());
  spareOutput_ = std::move(out);
  spareEvents_ = std::move(events);
  armTimer();
}

void Engine::handle(Event& event) {
  std::visit(util::Overloaded{
                 [&](Connected& e) {
                   connected_ = true;
                   defer([this, connection = connection_] {
                     if (connection == connection_) connectTimer_.cancel();
                   });
                   callbacks_.connected(connection_, e.connack, session_.KeepAlive());
                 },
                 [&](ConnectRejected& e) {
                   endConnection(ConnectionEnd{false, false, std::move(e)});
                 },
                 [&](ServerDisconnected& e) {
                   endConnection(ConnectionEnd{connected_, false, std::move(e)});
                 },
                 [&](ConnectionFailed& e) {
                   endConnection(ConnectionEnd{connected_, false, std::move(e.error)});
                 },
                 [&](MessageReceived& e) {
                   const DeliveryId delivery = e.delivery;
                   if (callbacks_.message(std::move(e.publish), delivery) && delivery != 0 && !shutDown_)
                     session_.Acknowledge(delivery, now());
                 },
                 // The id is read before the event is moved from: argument order is unspecified.
                 [&](SubscribeCompleted& e) {
                   const OperationId id = e.id;
                   complete(id, Event(std::move(e)));
                 },
                 [&](UnsubscribeCompleted& e) {
                   const OperationId id = e.id;
                   complete(id, Event(std::move(e)));
                 },
                 [&](PublishCompleted& e) {
                   const OperationId id = e.id;
                   complete(id, Event(std::move(e)));
                 },
                 [&](OperationFailed& e) { complete(e.id, util::Fail(std::move(e.error))); },
             },
             event);
}

void Engine::write(std::span<const std::uint8_t> bytes) {
  if (!link_ || link_->closed || link_->failed) return;
  if (auto written = link_->stream.Write(bytes); !written) {
    onIoError(written.error());
    return;
  }
  afterWrite();
}

void Engine::flush() {
  if (!link_ || link_->closed || link_->failed) return;
  if (auto flushed = link_->stream.Flush(); !flushed) {
    onIoError(flushed.error());
    return;
  }
  afterWrite();
}

void Engine::afterWrite() {
  const bool pending = link_->stream.HasOutput();
  watch_.WantWrite(pending);
  if (pending) {
    // The socket is full: whoever watches it must also wait for room.
    if (reader_) reader_->waiter->Wake();
    if (!kCallersDoIo) watch();
  } else if (closing_) {
    closeStream();
  }
}

void Engine::readAvailable(const OperationCall* reader) {
  while (link_ && !link_->closed && !link_->failed && !closing_) {
    auto n = link_->stream.Read(readBuffer_, !(reader && reader->result));
    if (!n) {
      onIoError(n.error());
      return;
    }
    if (*n == 0) break;
    session_.Received(std::span<const std::uint8_t>(readBuffer_.data(), *n), now());
    pump();
    if (reader && reader_ != reader) return;  // the connection ended under the reader
  }
  // Reading may have left a TLS answer to send.
  if (link_ && !link_->closed && !link_->failed && link_->stream.HasOutput()) flush();
}

void Engine::readBuffered() {
  while (link_ && !link_->closed && !link_->failed && !closing_) {
    auto n = link_->stream.Read(readBuffer_, false);
    if (!n) {
      onIoError(n.error());
      return;
    }
    if (*n == 0) return;
    session_.Received(std::span<const std::uint8_t>(readBuffer_.data(), *n), now());
    pump();
  }
}

void Engine::onIoError(const util::Error& error) {
  if (!link_) return;
  link_->failed = true;
  if (closing_) {
    closeStream();
    return;
  }
  session_.Closed(now(), error);
  pump();
  endConnection(ConnectionEnd{connected_, false, error});
}

void Engine::endConnection(ConnectionEnd end) {
  if (!link_ || link_->closed || closing_) return;
  closing_ = true;
  end.wasConnected = connected_;
  connected_ = false;
  dropReader();
  callbacks_.ended(connection_, std::move(end));
  defer([this, connection = connection_] {
    if (connection != connection_ || !link_ || link_->closed) return;
    connectTimer_.cancel();
    closeTimer_.expires_after(kCloseGrace);
    closeTimer_.async_wait([this, connection](const asio::error_code& ec) {
      if (ec) return;
      std::lock_guard lock(mu_);
      if (connection == connection_) closeStream();
    });
  });
  if (link_->failed) {
    closeStream();
  } else {
    flush();  // the last bytes (a DISCONNECT), then close
  }
}

void Engine::closeStream() {
  if (!link_ || link_->closed) return;
  link_->closed = true;
  dropReader();
  watch_.Detach();
  link_->stream.Close();
  defer([this] {
    closeTimer_.cancel();
    // Nothing is left to watch until the next connection.
    watch_.Cancel();
  });
}

}  // namespace halvern::mqtt5
