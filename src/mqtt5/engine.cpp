#include "mqtt5/engine.h"

#include <asio/post.hpp>

#include "util/overloaded.h"

namespace halvern::mqtt5 {
namespace {

// How long a closing connection may take to write its last bytes (a DISCONNECT) before the
// socket is closed regardless: a server that stops reading must not hold up Stop().
constexpr auto kCloseGrace = std::chrono::seconds(2);
constexpr std::size_t kReadBufferSize = std::size_t{16} * 1024;

TimePoint Now() { return std::chrono::steady_clock::now(); }

util::Error ConnectionDown() {
  return util::Error(std::string(kConnectionDownMessage), util::ErrorKind::ConnectionLost);
}

std::optional<TimePoint> Earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

Engine::Engine(asio::io_context& io, SessionConfig config, EngineCallbacks callbacks)
    : io_(io),
      session_(std::move(config)),
      callbacks_(std::move(callbacks)),
      session_timer_(io),
      connect_timer_(io),
      close_timer_(io),
      watch_(io),
      read_buffer_(kReadBufferSize) {}

// The connection's socket may be bound to the watch's own I/O context: it goes first.
Engine::~Engine() { link_.reset(); }

bool Engine::OnIoThread() const { return io_.get_executor().running_in_this_thread(); }

void Engine::Defer(std::function<void()> fn) {
  if (OnIoThread()) {
    fn();
    return;
  }
  asio::post(io_, [this, fn = std::move(fn)] {
    std::lock_guard lock(mu_);
    fn();
  });
}

// --- I/O thread: connections, shutdown, timers, reading while no caller does -------------------

void Engine::Attach(std::uint64_t connection, Stream stream, TimePoint connect_deadline) {
  std::lock_guard lock(mu_);
  if (shut_down_) {
    stream.Close();
    callbacks_.ended(connection, ConnectionEnd{false, true, util::Error("client stopped")});
    return;
  }
  // The previous connection may still be writing its last bytes to a server that stopped
  // reading; its grace timer would no longer close it.
  CloseStream();
  connection_ = connection;
  link_ = std::make_unique<Link>(std::move(stream));
  connected_ = false;
  closing_ = false;
  link_->stream.Prepare();
  util::Status ready = watch_.Attach(link_->stream);
  if (ready) ready = session_.Open(Now());
  if (!ready) {
    EndConnection(ConnectionEnd{false, false, ready.error()});
    return;
  }
  connect_timer_.expires_at(connect_deadline);
  connect_timer_.async_wait([this, connection](const asio::error_code& ec) {
    if (ec) return;
    std::lock_guard lock(mu_);
    if (connection != connection_ || connected_ || closing_) return;
    util::Error error("no CONNACK within the connect time limit", util::ErrorKind::Timeout);
    session_.Closed(Now(), error);
    Pump();
    EndConnection(ConnectionEnd{false, false, error});
  });
  Watch();
  Pump();
}

void Engine::Shutdown() {
  std::lock_guard lock(mu_);
  if (shut_down_) return;
  shut_down_ = true;
  session_.Disconnect(Now());
  Pump();
  if (link_ && !link_->closed && !closing_) {
    EndConnection(ConnectionEnd{connected_, true, util::Error("client stopped")});
  }
  auto left = std::move(operations_);
  for (auto& [id, call] : left) Settle(*call, util::Fail(ConnectionDown()));
  session_timer_.cancel();
  connect_timer_.cancel();
  armed_.reset();
}

void Engine::Watch() {
  if (shut_down_ || !link_ || link_->closed) return;
  watch_.AsyncWait([this](const asio::error_code& ec) {
    std::lock_guard lock(mu_);
    if (!ec) OnReady();
    Watch();
  });
}

void Engine::OnReady() {
  if (!link_ || link_->closed || link_->failed) return;
  if (link_->stream.HasOutput()) Flush();
  // A reading caller handles the input; it puts the socket back when it is done.
  if (!reader_) ReadAvailable(nullptr);
}

void Engine::ArmTimer() {
  if (shut_down_) return;
  const auto deadline = session_.NextDeadline();
  // A deadline that moves later leaves the timer early, and its Tick does nothing. Only packet
  // time limits move earlier, and a caller who set one also waits for it (TickIfDue).
  if (!deadline || (armed_ && *armed_ <= *deadline)) return;
  if (kCallersDoIo && !OnIoThread()) return;
  armed_ = *deadline;
  SetTimer(*deadline);
}

void Engine::SetTimer(TimePoint at) {
  session_timer_.expires_at(at);
  session_timer_.async_wait([this](const asio::error_code& ec) {
    if (ec) return;
    std::lock_guard lock(mu_);
    armed_.reset();
    session_.Tick(Now());
    Pump();
  });
}

// --- callers -----------------------------------------------------------------------------------

util::Result<Event> Engine::Run(const util::Context& ctx, const std::shared_ptr<OperationCall>& call) {
  if (auto err = ctx.Err()) return util::Fail(*err);
  call->waiter = Waiter::ForThisThread();
  auto registration = ctx.OnDone([waiter = call->waiter] { waiter->Wake(); });
  std::unique_lock lock(mu_);
  if constexpr (kCallersDoIo) {
    Start(call);
  } else if (shut_down_) {
    Settle(*call, util::Fail(ConnectionDown()));
  } else {
    // Posted before Shutdown has run (it takes mu_), so the I/O thread still runs it.
    asio::post(io_, [this, call] {
      std::lock_guard lock(mu_);
      Start(call);
    });
  }
  while (!call->result && !ctx.Done()) {
    if (kCallersDoIo && !reader_ && CanRead()) {
      reader_ = call.get();
      watch_.Pause();
    }
    const auto wake_at = Earliest(ctx.Deadline(), kCallersDoIo ? session_.NextDeadline() : std::nullopt);
    if (reader_ == call.get()) {
      const int socket = static_cast<int>(link_->stream.Socket().native_handle());
      const bool want_write = link_->stream.HasOutput();
      lock.unlock();
      const Waiter::Ready ready = call->waiter->Wait(socket, want_write, wake_at);
      lock.lock();
      if (reader_ == call.get()) {
        if (ready.writable) Flush();
        if (ready.readable && reader_ == call.get()) ReadAvailable(call.get());
      }
    } else {
      waiting_.push_back(call.get());
      lock.unlock();
      call->waiter->Wait(-1, false, wake_at);
      lock.lock();
      std::erase(waiting_, call.get());
    }
    if (kCallersDoIo) TickIfDue();
  }
  if (reader_ == call.get()) StopReading();
  auto& result = call->result;
  if (result) return std::move(*result);
  call->abandoned = true;
  if (call->id != 0 && operations_.erase(call->id) > 0) {
    session_.Cancel(call->id);
    Pump();
  }
  return util::Fail(ctx.Err().value_or(util::Error::Cancelled()));
}

void Engine::Acknowledge(DeliveryId delivery) {
  if constexpr (kCallersDoIo) {
    std::lock_guard lock(mu_);
    AcknowledgeLocked(delivery);
  } else {
    asio::post(io_, [this, delivery] {
      std::lock_guard lock(mu_);
      AcknowledgeLocked(delivery);
    });
  }
}

void Engine::AcknowledgeLocked(DeliveryId delivery) {
  if (shut_down_) return;
  session_.Acknowledge(delivery, Now());
  Pump();
}

bool Engine::CanRead() const {
  return link_ && !link_->closed && !link_->failed && connected_ && !closing_ && !shut_down_;
}

void Engine::StopReading() {
  reader_ = nullptr;
  // Records that came in with the acknowledgement sit in memory, where no socket event finds them.
  ReadBuffered();
  watch_.Resume();
  if (!waiting_.empty()) waiting_.front()->waiter->Wake();
}

void Engine::DropReader() {
  if (!reader_) return;
  reader_->waiter->Wake();
  reader_ = nullptr;
  watch_.Resume();
}

void Engine::TickIfDue() {
  const auto next = session_.NextDeadline();
  if (!next || *next > Now()) return;
  session_.Tick(Now());
  Pump();
}

// --- the session and the connection, on whichever thread holds mu_ ----------------------------

void Engine::Start(const std::shared_ptr<OperationCall>& call) {
  if (call->abandoned || call->result) return;
  if (shut_down_) {
    Settle(*call, util::Fail(ConnectionDown()));
    return;
  }
  util::Result<OperationId> id = util::Fail("unknown operation");
  switch (call->kind) {
    case OperationCall::Kind::Subscribe:
      id = session_.Subscribe(std::move(call->subscriptions), Now(), std::move(call->properties));
      break;
    case OperationCall::Kind::Unsubscribe:
      id = session_.Unsubscribe(std::move(call->topic_filters), Now(), std::move(call->properties));
      break;
    case OperationCall::Kind::Publish:
      id = session_.Publish(std::move(call->publish), Now());
      break;
  }
  if (!id) {
    Settle(*call, util::Fail(id.error()));
    return;
  }
  call->id = *id;
  operations_[*id] = call;
  Pump();
}

void Engine::Settle(OperationCall& call, util::Result<Event> result) {
  if (call.result) return;
  call.result = std::move(result);
  // A reader that finished its own operation needs no wake-up.
  if (call.waiter && call.waiter != Waiter::ForThisThread()) call.waiter->Wake();
}

void Engine::Complete(OperationId id, util::Result<Event> result) {
  auto it = operations_.find(id);
  if (it == operations_.end()) return;
  auto call = std::move(it->second);
  operations_.erase(it);
  Settle(*call, std::move(result));
}

void Engine::Pump() {
  // Two buffers of each kind take turns with the session's, so that no packet allocates. A pump
  // within a pump (an error while handling an event) finds no spare and allocates.
  Bytes out = std::move(spare_output_);
  session_.TakeOutput(out);
  if (!out.empty()) Write(out);
  spare_output_ = std::move(out);
  std::vector<Event> events = std::move(spare_events_);
  session_.TakeEvents(events);
  for (Event& event : events) Handle(event);
  events.clear();
  spare_events_ = std::move(events);
  ArmTimer();
}

void Engine::Handle(Event& event) {
  std::visit(util::Overloaded{
                 [&](Connected& e) {
                   connected_ = true;
                   Defer([this, connection = connection_] {
                     if (connection == connection_) connect_timer_.cancel();
                   });
                   callbacks_.connected(connection_, e.connack, session_.keep_alive());
                 },
                 [&](ConnectRejected& e) {
                   EndConnection(ConnectionEnd{false, false, std::move(e)});
                 },
                 [&](ServerDisconnected& e) {
                   EndConnection(ConnectionEnd{connected_, false, std::move(e)});
                 },
                 [&](ConnectionFailed& e) {
                   EndConnection(ConnectionEnd{connected_, false, std::move(e.error)});
                 },
                 [&](MessageReceived& e) { callbacks_.message(std::move(e.publish), e.delivery); },
                 // The id is read before the event is moved from: argument order is unspecified.
                 [&](SubscribeCompleted& e) {
                   const OperationId id = e.id;
                   Complete(id, Event(std::move(e)));
                 },
                 [&](UnsubscribeCompleted& e) {
                   const OperationId id = e.id;
                   Complete(id, Event(std::move(e)));
                 },
                 [&](PublishCompleted& e) {
                   const OperationId id = e.id;
                   Complete(id, Event(std::move(e)));
                 },
                 [&](OperationFailed& e) { Complete(e.id, util::Fail(std::move(e.error))); },
             },
             event);
}

void Engine::Write(std::span<const std::uint8_t> bytes) {
  if (!link_ || link_->closed || link_->failed) return;
  if (auto written = link_->stream.Write(bytes); !written) {
    OnIoError(written.error());
    return;
  }
  AfterWrite();
}

void Engine::Flush() {
  if (!link_ || link_->closed || link_->failed) return;
  if (auto flushed = link_->stream.Flush(); !flushed) {
    OnIoError(flushed.error());
    return;
  }
  AfterWrite();
}

void Engine::AfterWrite() {
  const bool pending = link_->stream.HasOutput();
  watch_.WantWrite(pending);
  if (pending) {
    // The socket is full: whoever watches it must also wait for room.
    if (reader_) reader_->waiter->Wake();
    if (!kCallersDoIo) Watch();
  } else if (closing_) {
    CloseStream();
  }
}

void Engine::ReadAvailable(const OperationCall* reader) {
  while (link_ && !link_->closed && !link_->failed && !closing_) {
    auto n = link_->stream.Read(read_buffer_, !(reader && reader->result));
    if (!n) {
      OnIoError(n.error());
      return;
    }
    if (*n == 0) break;
    session_.Received(std::span<const std::uint8_t>(read_buffer_.data(), *n), Now());
    Pump();
    if (reader && reader_ != reader) return;  // the connection ended under the reader
  }
  // Reading may have left a TLS answer to send.
  if (link_ && !link_->closed && !link_->failed && link_->stream.HasOutput()) Flush();
}

void Engine::ReadBuffered() {
  while (link_ && !link_->closed && !link_->failed && !closing_) {
    auto n = link_->stream.Read(read_buffer_, false);
    if (!n) {
      OnIoError(n.error());
      return;
    }
    if (*n == 0) return;
    session_.Received(std::span<const std::uint8_t>(read_buffer_.data(), *n), Now());
    Pump();
  }
}

void Engine::OnIoError(const util::Error& error) {
  if (!link_) return;
  link_->failed = true;
  if (closing_) {
    CloseStream();
    return;
  }
  session_.Closed(Now(), error);
  Pump();
  EndConnection(ConnectionEnd{connected_, false, error});
}

void Engine::EndConnection(ConnectionEnd end) {
  if (!link_ || link_->closed || closing_) return;
  closing_ = true;
  end.was_connected = connected_;
  connected_ = false;
  DropReader();
  callbacks_.ended(connection_, std::move(end));
  Defer([this, connection = connection_] {
    if (connection != connection_ || !link_ || link_->closed) return;
    connect_timer_.cancel();
    close_timer_.expires_after(kCloseGrace);
    close_timer_.async_wait([this, connection](const asio::error_code& ec) {
      if (ec) return;
      std::lock_guard lock(mu_);
      if (connection == connection_) CloseStream();
    });
  });
  if (link_->failed) {
    CloseStream();
  } else {
    Flush();  // the last bytes (a DISCONNECT), then close
  }
}

void Engine::CloseStream() {
  if (!link_ || link_->closed) return;
  link_->closed = true;
  DropReader();
  watch_.Detach();
  link_->stream.Close();
  Defer([this] {
    close_timer_.cancel();
    // Nothing is left to watch until the next connection.
    watch_.Cancel();
  });
}

}  // namespace halvern::mqtt5
