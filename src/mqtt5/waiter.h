#pragma once

// How a caller blocked in the client waits, and is woken: one waiter per thread, shared with
// whoever may have to wake it (the thread that finishes its call, its context's end). On Linux it
// can also watch the connection's socket, so that a caller waiting for its acknowledgement reads
// it itself, woken straight by the kernel, with no other thread in between.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "util/error.h"

// Callers read the socket themselves on Linux. Defining HALVERN_MQTT5_PORTABLE_IO builds the other
// platforms' way (the I/O thread alone does I/O) here, to test it (halvern_mqtt5_portable).
#if defined(__linux__) && !defined(HALVERN_MQTT5_PORTABLE_IO)
#define HALVERN_MQTT5_CALLER_IO 1
#endif

namespace halvern::mqtt5 {

class Waiter {
 public:
#ifdef HALVERN_MQTT5_CALLER_IO
  static constexpr bool kWatchesSockets = true;
#else
  static constexpr bool kWatchesSockets = false;
#endif

  // The calling thread's waiter, made on its first use. Fails when the wake-up descriptor cannot
  // be made (descriptors exhausted); a later call tries again.
  static util::Result<std::shared_ptr<Waiter>> ForThisThread();
  // The calling thread's waiter if it has one, else null; never makes one.
  static const Waiter* OfThisThread();

  // A new waiter; fails as ForThisThread does.
  static util::Result<std::shared_ptr<Waiter>> Make();
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Ends the current Wait, or the next one if none is under way. Any thread.
  void Wake();

  struct Ready {
    bool readable = false;  // the socket (or it has failed or closed)
    bool writable = false;
  };
  // Blocks until Wake(), the deadline, or, when socket is not -1 (kWatchesSockets only), the
  // socket being readable (or writable, when asked). Spurious returns are possible.
  Ready Wait(int socket, bool wantWrite, std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  Waiter() = default;

#ifdef HALVERN_MQTT5_CALLER_IO
  int eventFd_ = -1;
#else
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
#endif
};

}  // namespace halvern::mqtt5
