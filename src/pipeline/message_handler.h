#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "executor/request_executor.h"
#include "model/request.h"
#include "model/response.h"
#include "mqtt/broker_client.h"
#include "pipeline/in_use_manager.h"
#include "pipeline/publisher.h"
#include "pipeline/request_tracker.h"
#include "util/context.h"
#include "util/worker_pool.h"

namespace halvern::pipeline {

// Requests handled at once, across all clients: decryption, execution and the wait for a
// publishing client all count.
inline constexpr int kExecutionSlots = 10;
// Messages waiting for a slot. Beyond either bound further deliveries are held unacknowledged
// (WaitForRoom), so that the MQTT server keeps them instead of the broker's memory.
inline constexpr std::size_t kQueuedMessages = 1000;
inline constexpr std::size_t kQueuedBytes = std::size_t{64} * 1024 * 1024;
// Bytes of a failed script's error text that go into the response; the error log gets all of it.
inline constexpr std::size_t kErrorDetailBytes = 300;
// How long the handler stays idle before it hands the allocator's free memory back: a stream of
// requests, each drained before the next arrives, would otherwise shrink and regrow the heap with
// every request.
inline constexpr std::chrono::seconds kTrimAfterIdle{1};

// Delivers a failed script's error output; true when delivered.
using ErrorLogSenderFunc = std::function<bool(const std::string& url, const std::string& text)>;

// How many workers take requests and how much may wait for them.
struct HandlerLimits {
  int workers = kExecutionSlots;
  std::size_t queuedMessages = kQueuedMessages;
  std::size_t queuedBytes = kQueuedBytes;
};

// Takes every message that arrives on a request topic to a published response. Messages wait in
// arrival order in a bounded queue (their payloads, not threads) for one of up to ten workers, which
// are the execution slots. A queued message counts against its client from the moment it is
// queued, and keeps the client's keys, so it is answered even when its client is closed meanwhile.
class MessageHandler {
 public:
  MessageHandler(std::shared_ptr<const executor::RequestExecutor> requestExecutor, InUseManager& inUse,
                 RequestTracker& tracker, Publisher& publisher, ErrorLogSenderFunc errorLogSender,
                 util::Clock& clock = util::SystemClock(), HandlerLimits limits = {});
  // Lets the queued messages be taken (a closed client's are ignored), then ends the workers.
  ~MessageHandler();
  MessageHandler(const MessageHandler&) = delete;
  MessageHandler& operator=(const MessageHandler&) = delete;

  // Queues one message of the sender's request topic; lifetimeSeconds is its expiry interval (60
  // when it carries none), counted from now. Never blocks and never throws for a request failure:
  // every outcome is a published response or a log record.
  void HandleMessage(mqtt::ClientSerial sender, std::string payload, std::int64_t lifetimeSeconds);
  // HandleMessage when the queue has room now (true); false, with nothing done, when it is full or
  // the handler stops. Never waits: the MQTT clients offer each message on the thread that read
  // it, and leave a refused one to their delivery thread, which waits for room.
  bool OfferMessage(mqtt::ClientSerial sender, const std::string& payload, std::int64_t lifetimeSeconds);
  // Waits until the queue has room for another message (true), or until stop ends or the handler
  // stops (false). The MQTT clients ask before each delivery, holding its acknowledgement back.
  bool WaitForRoom(const util::Context& stop) const;

  // Messages queued or being handled.
  std::size_t Pending() const;
  // Waits until no message is queued or being handled; false when ctx ended first.
  bool WaitIdle(const util::Context& ctx) const;

 private:
  struct Message {
    mqtt::ClientSerial sender;
    mqtt::BrokerClientPtr client;  // the sender's keys, taken when the message arrived
    std::string payload;
    Deadline arrived;
    Deadline expires;
  };

  // Under mu_.
  bool hasRoom() const {
    return queue_.size() < limits_.queuedMessages && queuedBytes_ < limits_.queuedBytes;
  }
  // Takes the oldest queued message to its answer; one pool task per queued message.
  void handleNext();
  // Undoes the queueing of a message whose task the pool refused.
  void dropUnposted();
  // The handler went idle: a trim is due once it has stayed idle for kTrimAfterIdle. Under mu_.
  void trimLaterLocked();
  // A worker's task: trims when the handler has been idle long enough, else waits again.
  void trimIfStillIdle();
  void handle(const Message& message);
  // Answers a repeat of a request claimed before, without running it.
  void handleRepeat(const Message& message, const std::string& messageID,
                    const RequestTracker::Earlier& earlier);
  util::Result<model::Request> decryptRequest(const mqtt::BrokerClient& sender,
                                              std::string_view payload) const;
  void processRequest(const Message& message, const model::Request& request);
  model::Response executeRequest(const model::Request& request, const Message& message) const;
  // Publishes the response while the request lives, repeats that outlive the message included.
  std::optional<SentResponse> publishResponse(const Message& message, model::Response& response);
  model::Response handleFailedExecution(const model::Request& request,
                                        const model::ExecutionResult& result) const;

  const std::shared_ptr<const executor::RequestExecutor> requestExecutor_;
  InUseManager& inUse_;
  RequestTracker& tracker_;
  Publisher& publisher_;
  const ErrorLogSenderFunc errorLogSender_;
  util::Clock& clock_;
  const HandlerLimits limits_;

  mutable std::mutex mu_;
  // WaitIdle and WaitForRoom wait on their own.
  mutable std::condition_variable idleCv_;
  mutable std::condition_variable roomCv_;
  std::deque<Message> queue_;
  std::size_t queuedBytes_ = 0;
  mutable bool full_ = false;  // the queue was found full and that was logged
  std::size_t running_ = 0;
  bool stopping_ = false;
  Deadline idleSince_{};
  // Set while a trim is due; it posts trimIfStillIdle to the workers. Under mu_.
  std::unique_ptr<util::Clock::Timer> trimTimer_;
  // The execution slots, started as messages arrive and ended when idle. Declared last: stopped
  // first, while everything their tasks use still exists.
  util::WorkerPool workers_;
};

}  // namespace halvern::pipeline
