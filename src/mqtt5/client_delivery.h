#pragma once

// The delivery of incoming PUBLISH packets to the client's handlers, on a thread of its own
// ("mqtt-deliver"), one message at a time; or at once, on the thread that read the message, when
// the only handler has an offer that takes it (see PublishOffer).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "mqtt5/options.h"
#include "mqtt5/packets.h"
#include "mqtt5/session.h"
#include "util/context.h"

namespace halvern::mqtt5 {

class Delivery {
 public:
  using Acknowledge = std::function<void(DeliveryId)>;
  using WaitForRoom = std::function<bool(const util::Context& stop)>;

  // waitForRoom (may be empty) holds each message back until the receiver has room for it, and
  // ends early with stop; acknowledge runs once a message's handlers have run.
  Delivery(WaitForRoom waitForRoom, util::Context stop, Acknowledge acknowledge);
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  void Start();
  // The engine calls it under its lock, for each message in the order they came in. Offers the
  // message to the only handler's offer while the thread holds no message; true when the offer
  // took it (the caller acknowledges it). Otherwise queues it for the thread.
  bool Receive(mqtt5::Publish publish, DeliveryId delivery);
  // offer may be null. The returned function removes the handler (safe to call more than once,
  // and after the delivery is gone).
  std::function<void()> AddHandler(PublishHandler handler, PublishOffer offer = nullptr);
  // Ends the thread and waits for it. Undelivered messages stay unacknowledged: the server sends
  // them again.
  void Stop();

 private:
  // Handlers for incoming messages, shared with the removers handed out.
  struct HandlerRegistry {
    std::mutex mu;
    std::map<std::uint64_t, std::shared_ptr<PublishHandler>> handlers;
    std::map<std::uint64_t, std::shared_ptr<PublishOffer>> offers;
    // The offer of the only handler, when that has one: with two handlers neither may take a
    // message alone.
    std::shared_ptr<PublishOffer> sole;
    std::uint64_t next = 1;
    std::atomic<std::size_t> count{0};  // handlers.size(), readable without mu

    // Under mu, after each change.
    void Changed();
  };
  using Item = std::pair<mqtt5::Publish, DeliveryId>;

  void loop();
  // Waits for a message and a handler for it, then for room; false once stopped.
  bool waitForMessage();
  std::optional<Item> take();
  void deliver(const Item& item);

  WaitForRoom waitForRoom_;
  util::Context stop_;
  Acknowledge acknowledge_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  // The thread has taken a message and not yet acknowledged it: one taken at once meanwhile
  // would reach the receiver ahead of it.
  bool busy_ = false;
  bool stopped_ = false;
  std::shared_ptr<HandlerRegistry> handlers_ = std::make_shared<HandlerRegistry>();
  std::thread thread_;
};

}  // namespace halvern::mqtt5
