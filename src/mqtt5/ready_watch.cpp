/*
 * Lets the I/O thread wait for socket readiness in one of two ways, chosen at build time. With
 * caller I/O, the socket sits in an epoll set that is itself waited on through asio, and pausing
 * or asking for write room only changes the socket's event mask. Otherwise asio waits on the
 * socket directly, separately for reading and writing, with one stored handler for both.
 */
#include "mqtt5/ready_watch.h"

#ifdef HALVERN_MQTT5_CALLER_IO
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#endif

namespace halvern::mqtt5 {

#ifdef HALVERN_MQTT5_CALLER_IO

ReadyWatch::ReadyWatch(asio::io_context& io) : set_(io) {}

util::Status ReadyWatch::Open() {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return util::Fail("create epoll set: " + std::system_category().message(errno));
  asio::error_code ec;
  // From here set_ owns the descriptor; only if this fails must it be closed by hand. epollFd_ is
  // just a copy for epoll_ctl.
  set_.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return util::Fail("watch epoll set: " + ec.message());
  }
  epollFd_ = fd;
  return {};
}

ReadyWatch::~ReadyWatch() = default;  // set_ closes the epoll set

void ReadyWatch::control(int op) {
  epoll_event event{};
  // Level-triggered: a socket put back with bytes waiting wakes the I/O thread at once (the
  // kernel polls a modified socket and signals what it has). A paused socket stays in the set
  // with no events: the kernel then ignores its wake-ups, and pausing and resuming neither
  // frees nor allocates the set's entry.
  if (!paused_) event.events = wantWrite_ ? EPOLLIN | EPOLLOUT : EPOLLIN;
  event.data.fd = socketFd_;
  ::epoll_ctl(epollFd_, op, socketFd_, &event);
}

util::Status ReadyWatch::Attach(Stream& stream) {
  // The old socket leaves the set first, so if the move below fails nothing is watched.
  Detach();
  if (auto moved = stream.MoveTo(parked_); !moved) return moved;
  socketFd_ = stream.Socket().native_handle();
  // Both flags must be reset before control(), which builds the event mask from them.
  paused_ = false;
  wantWrite_ = false;
  control(EPOLL_CTL_ADD);
  return {};
}

void ReadyWatch::Detach() {
  if (socketFd_ >= 0) control(EPOLL_CTL_DEL);
  socketFd_ = -1;
  paused_ = false;
}

void ReadyWatch::AsyncWait(Handler handler) {
  // The earlier handler stays in force; the new one is dropped.
  if (waiting_) return;
  waiting_ = true;
  set_.async_wait(asio::posix::stream_descriptor::wait_read,
                  [this, handler = std::move(handler)](const asio::error_code& ec) {
                    // Cleared before the handler runs, so that the handler can start the next wait
                    // itself.
                    waiting_ = false;
                    handler(ec);
                  });
}

void ReadyWatch::Cancel() {
  asio::error_code ignored;
  set_.cancel(ignored);
}

void ReadyWatch::Pause() {
  if (socketFd_ < 0 || paused_) return;
  paused_ = true;
  control(EPOLL_CTL_MOD);
}

void ReadyWatch::Resume() {
  if (socketFd_ < 0 || !paused_) return;
  paused_ = false;
  control(EPOLL_CTL_MOD);
}

void ReadyWatch::WantWrite(bool want) {
  if (want == wantWrite_) return;
  wantWrite_ = want;
  // While paused the wish is only remembered; Resume() then applies it.
  if (socketFd_ >= 0 && !paused_) control(EPOLL_CTL_MOD);
}

#else

ReadyWatch::ReadyWatch(asio::io_context&) {}
util::Status ReadyWatch::Open() { return {}; }
ReadyWatch::~ReadyWatch() = default;

util::Status ReadyWatch::Attach(Stream& stream) {
  socket_ = &stream.Socket();
  wantWrite_ = false;
  return {};
}

void ReadyWatch::Detach() { socket_ = nullptr; }

void ReadyWatch::AsyncWait(Handler handler) {
  // Stored even when a wait is already pending: the pending callbacks read handler_ when they run,
  // so they use the latest one.
  handler_ = std::move(handler);
  if (!socket_) return;
  if (!readWaiting_) {
    readWaiting_ = true;
    socket_->async_wait(asio::ip::tcp::socket::wait_read, [this](const asio::error_code& ec) {
      readWaiting_ = false;
      if (handler_) handler_(ec);
    });
  }
  if (wantWrite_ && !writeWaiting_) {
    writeWaiting_ = true;
    socket_->async_wait(asio::ip::tcp::socket::wait_write, [this](const asio::error_code& ec) {
      writeWaiting_ = false;
      if (handler_) handler_(ec);
    });
  }
}

void ReadyWatch::Cancel() {
  if (!socket_) return;
  asio::error_code ignored;
  socket_->cancel(ignored);
}

void ReadyWatch::Pause() {}
void ReadyWatch::Resume() {}
// Takes effect at the next AsyncWait(); a pending wait is not changed.
void ReadyWatch::WantWrite(bool want) { wantWrite_ = want; }

#endif

}  // namespace halvern::mqtt5
