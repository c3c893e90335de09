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
  set_.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return util::Fail("watch epoll set: " + ec.message());
  }
  epoll_fd_ = fd;
  return {};
}

ReadyWatch::~ReadyWatch() = default;  // set_ closes the epoll set

void ReadyWatch::Control(int op) {
  epoll_event event{};
  // Level-triggered: a socket put back with bytes waiting wakes the I/O thread at once.
  event.events = want_write_ ? EPOLLIN | EPOLLOUT : EPOLLIN;
  event.data.fd = socket_fd_;
  ::epoll_ctl(epoll_fd_, op, socket_fd_, &event);
}

util::Status ReadyWatch::Attach(Stream& stream) {
  Detach();
  if (auto moved = stream.MoveTo(parked_); !moved) return moved;
  socket_fd_ = stream.Socket().native_handle();
  paused_ = false;
  want_write_ = false;
  Control(EPOLL_CTL_ADD);
  return {};
}

void ReadyWatch::Detach() {
  // Out and back in rather than modified: a socket put back always signals what it has waiting.
  if (socket_fd_ >= 0 && !paused_) Control(EPOLL_CTL_DEL);
  socket_fd_ = -1;
  paused_ = false;
}

void ReadyWatch::AsyncWait(Handler handler) {
  if (waiting_) return;
  waiting_ = true;
  set_.async_wait(asio::posix::stream_descriptor::wait_read,
                  [this, handler = std::move(handler)](const asio::error_code& ec) {
                    waiting_ = false;
                    handler(ec);
                  });
}

void ReadyWatch::Cancel() {
  asio::error_code ignored;
  set_.cancel(ignored);
}

void ReadyWatch::Pause() {
  if (socket_fd_ < 0 || paused_) return;
  Control(EPOLL_CTL_DEL);
  paused_ = true;
}

void ReadyWatch::Resume() {
  if (socket_fd_ < 0 || !paused_) return;
  paused_ = false;
  Control(EPOLL_CTL_ADD);
}

void ReadyWatch::WantWrite(bool want) {
  if (want == want_write_) return;
  want_write_ = want;
  if (socket_fd_ >= 0 && !paused_) Control(EPOLL_CTL_MOD);
}

#else

ReadyWatch::ReadyWatch(asio::io_context&) {}
util::Status ReadyWatch::Open() { return {}; }
ReadyWatch::~ReadyWatch() = default;

util::Status ReadyWatch::Attach(Stream& stream) {
  socket_ = &stream.Socket();
  want_write_ = false;
  return {};
}

void ReadyWatch::Detach() { socket_ = nullptr; }

void ReadyWatch::AsyncWait(Handler handler) {
  handler_ = std::move(handler);
  if (!socket_) return;
  if (!read_waiting_) {
    read_waiting_ = true;
    socket_->async_wait(asio::ip::tcp::socket::wait_read, [this](const asio::error_code& ec) {
      read_waiting_ = false;
      if (handler_) handler_(ec);
    });
  }
  if (want_write_ && !write_waiting_) {
    write_waiting_ = true;
    socket_->async_wait(asio::ip::tcp::socket::wait_write, [this](const asio::error_code& ec) {
      write_waiting_ = false;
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
void ReadyWatch::WantWrite(bool want) { want_write_ = want; }

#endif

}  // namespace halvern::mqtt5
