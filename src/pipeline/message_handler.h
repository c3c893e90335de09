#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "executor/request_executor.h"
#include "model/request.h"
#include "model/response.h"
#include "mqtt/broker_client.h"
#include "pipeline/in_use_manager.h"
#include "pipeline/publisher.h"
#include "pipeline/request_tracker.h"
#include "util/context.h"

namespace halvern::pipeline {

// Requests handled at once, across all clients: decryption, execution and the wait for a
// publishing client all count.
inline constexpr int kExecutionSlots = 10;
// Bytes of a failed script's error text that go into the response; the error log gets all of it.
inline constexpr std::size_t kErrorDetailBytes = 300;

// Delivers a failed script's error output; true when delivered.
using ErrorLogSenderFunc = std::function<bool(const std::string& url, const std::string& text)>;

// Takes every message that arrives on a request topic to a published response. Messages wait in
// arrival order in a queue (their payloads, not threads) for one of the ten workers, which are the
// execution slots.
class MessageHandler {
 public:
  MessageHandler(std::shared_ptr<const executor::RequestExecutor> requestExecutor, InUseManager& inUse,
                 RequestTracker& tracker, Publisher& publisher, ErrorLogSenderFunc errorLogSender);
  // Lets the queued messages be taken (a closed client's are ignored), then ends the workers.
  ~MessageHandler();
  MessageHandler(const MessageHandler&) = delete;
  MessageHandler& operator=(const MessageHandler&) = delete;

  // Queues one message of the sender's request topic; lifetimeSeconds is its expiry interval (60
  // when it carries none). Never blocks on the handling and never throws for a request failure:
  // every outcome is a published response or a log record.
  void HandleMessage(mqtt::ClientSerial sender, std::string payload, std::int64_t lifetimeSeconds);

  // Messages queued or being handled.
  std::size_t Pending() const;
  // Waits until no message is queued or being handled; false when ctx ended first.
  bool WaitIdle(const util::Context& ctx) const;

 private:
  struct Message {
    mqtt::ClientSerial sender;
    std::string payload;
    std::int64_t lifetimeSeconds;
  };

  void work();
  void handle(const Message& message);
  util::Result<model::Request> decryptRequest(const mqtt::BrokerClient& sender,
                                              std::string_view payload) const;
  void processRequest(const mqtt::BrokerClientPtr& sender, const model::Request& request,
                      std::int64_t lifetimeSeconds);
  model::Response executeRequest(const model::Request& request, std::int64_t lifetimeSeconds) const;
  model::Response handleFailedExecution(const model::Request& request,
                                        const model::ExecutionResult& result) const;

  const std::shared_ptr<const executor::RequestExecutor> RequestExecutor;
  InUseManager& inUse_;
  RequestTracker& tracker_;
  Publisher& publisher_;
  const ErrorLogSenderFunc ErrorLogSender;

  mutable std::mutex mu_;
  // One worker is woken per queued message; the others sleep on. WaitIdle waits on its own.
  std::condition_variable work_cv_;
  mutable std::condition_variable idle_cv_;
  std::deque<Message> queue_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
};

}  // namespace halvern::pipeline
