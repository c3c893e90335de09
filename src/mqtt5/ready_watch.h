#pragma once

// Tells the I/O thread when the connection has bytes to read or room to write.
//
// On Linux the socket sits alone in an epoll set, and the I/O thread waits on that set. A caller
// that reads the socket itself while it waits for its acknowledgement silences the socket in the
// set (Pause: no events asked for) and lets it speak again (Resume), one system call each and no
// wake-up of the I/O thread.
// The socket is also moved off the I/O thread's own event loop, which would otherwise be woken
// by every byte that arrives. Elsewhere the I/O thread waits on the socket directly and callers
// never read it (kPausable is false).

#include <asio/io_context.hpp>
#include <functional>
#include <system_error>

#include "mqtt5/stream.h"
#include "mqtt5/waiter.h"
#include "util/error.h"

#ifdef HALVERN_MQTT5_CALLER_IO
#include <asio/posix/stream_descriptor.hpp>
#endif

namespace halvern::mqtt5 {

class ReadyWatch {
 public:
  static constexpr bool kPausable = Waiter::kWatchesSockets;
  using Handler = std::function<void(const asio::error_code&)>;

  explicit ReadyWatch(asio::io_context& io);
  ~ReadyWatch();
  ReadyWatch(const ReadyWatch&) = delete;
  ReadyWatch& operator=(const ReadyWatch&) = delete;

  // Makes what the watch waits on (the epoll set where kPausable); once, before any other call.
  // Fails when the system has no descriptor to give.
  util::Status Open();

  // The calls below run under the client's lock; those marked so only on the I/O thread.

  // I/O thread: watches the stream's socket for reading from now on (and moves it off the I/O
  // thread's event loop where kPausable).
  util::Status Attach(Stream& stream);
  // Stops watching; before the socket is closed.
  void Detach();
  // I/O thread: handler runs on the I/O thread once the socket may be ready (spuriously too), or
  // with an error once Cancel() ended the wait. At most one wait is under way at a time.
  void AsyncWait(Handler handler);
  void Cancel();

  // kPausable only: out of the I/O thread's watch while a caller reads, and back.
  void Pause();
  void Resume();
  // Whether the I/O thread should also wake when the socket has room to write.
  void WantWrite(bool want);
  bool Paused() const { return paused_; }

 private:
  bool paused_ = false;
  bool wantWrite_ = false;
#ifdef HALVERN_MQTT5_CALLER_IO
  void control(int op);

  asio::io_context parked_;  // never run: holds the socket without waiting on it
  int epollFd_ = -1;
  int socketFd_ = -1;
  asio::posix::stream_descriptor set_;  // epoll_fd_, as the I/O thread waits on it
  bool waiting_ = false;
#else
  asio::ip::tcp::socket* socket_ = nullptr;
  bool readWaiting_ = false;
  bool writeWaiting_ = false;
  Handler handler_;
#endif
};

}  // namespace halvern::mqtt5
