#include "mqtt5/client_delivery.h"

#include <vector>

#include "logging/logger.h"
#include "util/thread_name.h"

namespace halvern::mqtt5 {

Delivery::Delivery(WaitForRoom waitForRoom, util::Context stop, Acknowledge acknowledge)
    : waitForRoom_(std::move(waitForRoom)), stop_(std::move(stop)), acknowledge_(std::move(acknowledge)) {}

Delivery::~Delivery() {
  if (thread_.joinable()) Stop();
}

void Delivery::Start() {
  thread_ = std::thread([this] {
    util::NameThisThread("mqtt-deliver");
    loop();
  });
}

void Delivery::HandlerRegistry::Changed() {
  count = handlers.size();
  sole = nullptr;
  if (handlers.size() == 1) {
    if (auto it = offers.find(handlers.begin()->first); it != offers.end()) sole = it->second;
  }
}

bool Delivery::Receive(mqtt5::Publish publish, DeliveryId delivery) {
  bool idle = false;
  {
    std::lock_guard lock(mu_);
    idle = !stopped_ && !busy_ && queue_.empty();
  }
  // Only this call queues, under the engine's lock, which the caller holds: an idle thread stays
  // idle until it returns.
  if (idle) {
    std::shared_ptr<PublishOffer> offer;
    {
      std::lock_guard lock(handlers_->mu);
      offer = handlers_->sole;
    }
    if (offer && (*offer)(publish)) return true;
  }
  {
    std::lock_guard lock(mu_);
    queue_.emplace_back(std::move(publish), delivery);
  }
  cv_.notify_one();
  return false;
}

std::function<void()> Delivery::AddHandler(PublishHandler handler, PublishOffer offer) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(handlers_->mu);
    id = handlers_->next++;
    handlers_->handlers[id] = std::make_shared<PublishHandler>(std::move(handler));
    if (offer) handlers_->offers[id] = std::make_shared<PublishOffer>(std::move(offer));
    handlers_->Changed();
  }
  {
    // Messages held for want of a handler may go now.
    std::lock_guard lock(mu_);
  }
  cv_.notify_all();
  return [weak = std::weak_ptr<HandlerRegistry>(handlers_), id] {
    if (auto registry = weak.lock()) {
      std::lock_guard lock(registry->mu);
      registry->handlers.erase(id);
      registry->offers.erase(id);
      registry->Changed();
    }
  };
}

void Delivery::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Delivery::loop() {
  while (waitForMessage()) {
    std::optional<Item> item = take();
    if (!item) return;
    deliver(*item);
  }
}

bool Delivery::waitForMessage() {
  {
    std::unique_lock lock(mu_);
    // A message that arrives before any handler is attached (a persistent session delivers right
    // after the CONNACK) waits for one instead of being acknowledged unhandled.
    cv_.wait(lock, [&] { return stopped_ || (!queue_.empty() && handlers_->count > 0); });
    if (stopped_) return false;
  }
  // Unacknowledged while it waits: the server sends no more than the receive maximum.
  return !waitForRoom_ || waitForRoom_(stop_);
}

std::optional<Delivery::Item> Delivery::take() {
  std::lock_guard lock(mu_);
  if (stopped_) return std::nullopt;
  Item item = std::move(queue_.front());
  queue_.pop_front();
  busy_ = true;
  return item;
}

void Delivery::deliver(const Item& item) {
  std::vector<std::shared_ptr<PublishHandler>> handlers;
  {
    std::lock_guard lock(handlers_->mu);
    for (auto& [id, h] : handlers_->handlers) handlers.push_back(h);
  }
  for (auto& handler : handlers) {
    if (auto handled = (*handler)(item.first); !handled) {
      logging::Warn("MQTT message handler failed", {{"topic", item.first.topic}, {"error", handled.error()}});
    }
  }
  if (item.second != 0) acknowledge_(item.second);
  std::lock_guard lock(mu_);
  busy_ = false;
}

}  // namespace halvern::mqtt5
