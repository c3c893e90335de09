#include "mqtt5/engine.h"

#include <asio/ssl/error.hpp>

namespace halvern::mqtt5 {
namespace {

// How long a closing connection may take to write its last bytes (a DISCONNECT) before the
// socket is closed regardless: a server that stops reading must not hold up Stop().
constexpr auto kCloseGrace = std::chrono::seconds(2);

TimePoint Now() { return std::chrono::steady_clock::now(); }

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

std::string IoErrorText(const char* what, const asio::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return "connection closed by the server";
  }
  return std::string(what) + ": " + ec.message();
}

}  // namespace

Engine::Engine(asio::io_context& io, SessionConfig config, EngineCallbacks callbacks)
    : session_(std::move(config)),
      callbacks_(std::move(callbacks)),
      session_timer_(io),
      connect_timer_(io),
      close_timer_(io) {}

void Engine::Attach(std::uint64_t connection, Stream stream, TimePoint connect_deadline) {
  if (shut_down_) {
    stream.Close();
    callbacks_.ended(connection, ConnectionEnd{false, true, util::Error("client stopped")});
    return;
  }
  // The previous connection may still be writing its last bytes to a server that stopped
  // reading; its handlers would no longer close it.
  CloseStream();
  // The kernel's probes are the only dead-link detection while the keep-alive is off.
  stream.EnableTcpKeepAlive();
  connection_ = connection;
  link_ = std::make_shared<Link>(std::move(stream));
  connected_ = false;
  closing_ = false;
  pending_.clear();
  write_in_progress_ = false;

  if (auto opened = session_.Open(Now()); !opened) {
    EndConnection(ConnectionEnd{false, false, opened.error()});
    return;
  }
  connect_timer_.expires_at(connect_deadline);
  connect_timer_.async_wait([this, link = link_](const asio::error_code& ec) {
    if (ec || link != link_ || connected_ || closing_) return;
    util::Error error("no CONNACK within the connect time limit", util::ErrorKind::Timeout);
    session_.Closed(Now(), error);
    Pump();
    EndConnection(ConnectionEnd{false, false, error});
  });
  StartRead();
  Pump();
}

void Engine::Start(const std::shared_ptr<OperationCall>& call) {
  {
    std::lock_guard lock(call->mu);
    if (call->abandoned) return;
  }
  if (shut_down_) {
    call->Finish(util::Fail(std::string(kConnectionDownMessage), util::ErrorKind::ConnectionLost));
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
    call->Finish(util::Fail(id.error()));
    return;
  }
  call->id = *id;
  operations_[*id] = call;
  Pump();
}

void Engine::Cancel(const std::shared_ptr<OperationCall>& call) {
  if (call->id == 0 || operations_.erase(call->id) == 0) return;
  session_.Cancel(call->id);
  Pump();
}

void Engine::Acknowledge(DeliveryId delivery) {
  if (shut_down_) return;
  session_.Acknowledge(delivery, Now());
  Pump();
}

void Engine::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  session_.Disconnect(Now());
  Pump();
  if (link_ && !closing_) EndConnection(ConnectionEnd{connected_, true, util::Error("client stopped")});
  auto left = std::move(operations_);
  for (auto& [id, call] : left)
    call->Finish(util::Fail(std::string(kConnectionDownMessage), util::ErrorKind::ConnectionLost));
  session_timer_.cancel();
  connect_timer_.cancel();
}

void Engine::Pump() {
  if (Bytes out = session_.TakeOutput(); !out.empty()) Write(std::move(out));
  for (Event& event : session_.TakeEvents()) Handle(event);
  ArmTimer();
}

void Engine::Handle(Event& event) {
  std::visit(Overloaded{
                 [&](Connected& e) {
                   connected_ = true;
                   connect_timer_.cancel();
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

void Engine::Complete(OperationId id, util::Result<Event> result) {
  auto it = operations_.find(id);
  if (it == operations_.end()) return;
  auto call = std::move(it->second);
  operations_.erase(it);
  call->Finish(std::move(result));
}

void Engine::Write(Bytes bytes) {
  if (!link_ || link_->closed) return;
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  StartWrite();
}

void Engine::StartWrite() {
  if (!link_ || link_->closed || write_in_progress_) return;
  if (pending_.empty()) {
    if (closing_) CloseStream();
    return;
  }
  link_->writing.swap(pending_);
  pending_.clear();
  write_in_progress_ = true;
  link_->stream.AsyncWrite(asio::buffer(link_->writing),
                           [this, link = link_](const asio::error_code& ec, std::size_t) {
                             if (link != link_) return;
                             write_in_progress_ = false;
                             if (ec) return OnIoError("write", ec);
                             StartWrite();
                           });
}

void Engine::StartRead() {
  auto link = link_;
  link->stream.AsyncReadSome(
      asio::buffer(link->read_buffer), [this, link](const asio::error_code& ec, std::size_t n) {
        if (link != link_ || closing_) return;
        if (ec) return OnIoError("read", ec);
        session_.Received(std::span<const std::uint8_t>(link->read_buffer.data(), n), Now());
        Pump();
        if (link == link_ && !closing_) StartRead();
      });
}

void Engine::OnIoError(const char* what, const asio::error_code& ec) {
  if (closing_) {
    CloseStream();
    return;
  }
  util::Error error(IoErrorText(what, ec));
  session_.Closed(Now(), error);
  Pump();
  EndConnection(ConnectionEnd{connected_, false, error});
}

void Engine::ArmTimer() {
  auto deadline = session_.NextDeadline();
  if (shut_down_ || !deadline) {
    session_timer_.cancel();
    return;
  }
  session_timer_.expires_at(*deadline);
  session_timer_.async_wait([this](const asio::error_code& ec) {
    if (ec) return;
    session_.Tick(Now());
    Pump();
  });
}

void Engine::EndConnection(ConnectionEnd end) {
  if (!link_ || closing_) return;
  closing_ = true;
  end.was_connected = connected_;
  connected_ = false;
  connect_timer_.cancel();
  close_timer_.expires_after(kCloseGrace);
  close_timer_.async_wait([this, link = link_](const asio::error_code& ec) {
    if (!ec && link == link_) CloseStream();
  });
  callbacks_.ended(connection_, std::move(end));
  StartWrite();
}

void Engine::CloseStream() {
  if (!link_ || link_->closed) return;
  link_->closed = true;
  link_->stream.Close();
  close_timer_.cancel();
}

}  // namespace halvern::mqtt5
