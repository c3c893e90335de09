#include "pipeline/message_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "logging/logger.h"
#include "logging/status_board.h"
#include "model/broker_error.h"
#include "model/encrypted_payload.h"
#include "model/request_json.h"
#include "platform/memory.h"
#include "util/redact_url.h"

namespace halvern::pipeline {

namespace {

std::int64_t wholeSeconds(std::chrono::steady_clock::duration d) {
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// A lifetime of 31 s that has run for a few milliseconds still reads as 31 s to its sender.
std::int64_t secondsLeft(std::chrono::steady_clock::duration d) {
  return std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::seconds>(d).count());
}

}  // namespace

MessageHandler::MessageHandler(std::shared_ptr<const executor::RequestExecutor> requestExecutor,
                               InUseManager& inUse, RequestTracker& tracker, Publisher& publisher,
                               ErrorLogSenderFunc errorLogSender, util::Clock& clock, HandlerLimits limits)
    : requestExecutor_(std::move(requestExecutor)),
      inUse_(inUse),
      tracker_(tracker),
      publisher_(publisher),
      errorLogSender_(std::move(errorLogSender)),
      clock_(clock),
      limits_(limits),
      workers_("worker", static_cast<std::size_t>(std::max(1, limits_.workers))) {}

MessageHandler::~MessageHandler() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  roomCv_.notify_all();
  workers_.Stop(util::WorkerPool::Queued::Run);
  // Its call only posts to the stopped workers; destroying it waits for one that is running.
  std::unique_ptr<util::Clock::Timer> trimTimer;
  {
    std::lock_guard lock(mu_);
    trimTimer = std::move(trimTimer_);
  }
}

void MessageHandler::HandleMessage(mqtt::ClientSerial sender, std::string payload,
                                   std::int64_t lifetimeSeconds) {
  const Deadline arrived = clock_.SteadyNow();
  // Counted from now, not from when a worker takes it: the client is not closed under a message
  // that waits for a slot.
  if (!inUse_.IncrementInUseCount(sender)) {
    logging::Info("Broker shutting down. Ignoring broker request after shutdown started");
    return;
  }
  mqtt::BrokerClientPtr client = publisher_.GetClient(sender);
  if (!client) {
    inUse_.DecrementInUseCount(sender);
    logging::Error("No client context found for sender; cannot decrypt request", {{"sender", sender}});
    return;
  }
  {
    std::lock_guard lock(mu_);
    queuedBytes_ += payload.size();
    queue_.push_back(Message{sender, std::move(client), std::move(payload), arrived,
                             arrived + std::chrono::seconds(lifetimeSeconds)});
  }
  // One task per message: each takes the oldest queued message when a worker gets to it.
  if (!workers_.Post([this] { handleNext(); })) dropUnposted();
}

void MessageHandler::dropUnposted() {
  // The pool stopped (the handler is going away): no task will take the message, and its count
  // would keep its client from closing. Any queued message will do, as tasks take whichever is
  // oldest; every later one is refused too.
  std::unique_lock lock(mu_);
  Message message = std::move(queue_.back());
  queue_.pop_back();
  queuedBytes_ -= message.payload.size();
  const bool idle = queue_.empty() && running_ == 0;
  lock.unlock();
  inUse_.DecrementInUseCount(message.sender);
  logging::Warn("Broker shutting down. Dropping broker request that arrived after the workers stopped",
                {{"sender", message.sender}});
  roomCv_.notify_all();
  if (idle) idleCv_.notify_all();
}

bool MessageHandler::OfferMessage(mqtt::ClientSerial sender, const std::string& payload,
                                  std::int64_t lifetimeSeconds) {
  {
    // Clients offering at the same time may each find the last room: the queue's bounds are
    // exceeded by at most one message per client, as with WaitForRoom.
    std::lock_guard lock(mu_);
    if (stopping_ || !hasRoom()) return false;
  }
  HandleMessage(sender, payload, lifetimeSeconds);
  return true;
}

bool MessageHandler::WaitForRoom(const util::Context& stop) const {
  auto reg = stop.OnDone([this] {
    std::lock_guard lock(mu_);
    roomCv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (!hasRoom() && !full_) {
    full_ = true;
    logging::Warn("Request queue full; further requests stay with the MQTT server until there is room",
                  {{"queued", static_cast<std::int64_t>(queue_.size())},
                   {"queuedBytes", static_cast<std::int64_t>(queuedBytes_)}});
  }
  roomCv_.wait(lock, [&] { return hasRoom() || stop.Done() || stopping_; });
  return hasRoom() && !stopping_;
}

std::size_t MessageHandler::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size() + running_;
}

bool MessageHandler::WaitIdle(const util::Context& ctx) const {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    idleCv_.notify_all();
  });
  std::unique_lock lock(mu_);
  idleCv_.wait(lock, [&] { return (queue_.empty() && running_ == 0) || ctx.Done(); });
  return queue_.empty() && running_ == 0;
}

void MessageHandler::handleNext() {
  std::unique_lock lock(mu_);
  Message message = std::move(queue_.front());
  queue_.pop_front();
  queuedBytes_ -= message.payload.size();
  if (queue_.empty() && full_) {
    full_ = false;
    logging::Info("Request queue drained; taking requests again");
  }
  ++running_;
  lock.unlock();
  roomCv_.notify_all();

  handle(message);

  lock.lock();
  --running_;
  const bool idle = queue_.empty() && running_ == 0;
  if (idle) trimLaterLocked();
  lock.unlock();
  if (idle) idleCv_.notify_all();
}

void MessageHandler::trimLaterLocked() {
  idleSince_ = clock_.SteadyNow();
  if (trimTimer_ || stopping_) return;
  // The call only posts: a trim takes a moment on a large heap, and the timer thread is shared.
  trimTimer_ = clock_.AfterFunc(kTrimAfterIdle, [this] { workers_.Post([this] { trimIfStillIdle(); }); });
}

void MessageHandler::trimIfStillIdle() {
  std::unique_lock lock(mu_);
  // The timer that posted this is done or finishing its post, which takes no lock of ours.
  trimTimer_.reset();
  if (queue_.empty() && running_ == 0 && !stopping_) {
    const auto idleFor = clock_.SteadyNow() - idleSince_;
    if (idleFor < kTrimAfterIdle) {
      // Busy meanwhile: wait until it has been idle long enough since.
      trimTimer_ = clock_.AfterFunc(kTrimAfterIdle - idleFor,
                                    [this] { workers_.Post([this] { trimIfStillIdle(); }); });
      return;
    }
  }
  // When busy now, the next idle moment sets a new trim.
  const bool idle = queue_.empty() && running_ == 0;
  lock.unlock();
  // What a burst of requests took (payloads, script output, the workers' arenas) goes back.
  if (idle) platform::ReleaseFreeMemory();
}

void MessageHandler::handle(const Message& message) {
  struct Release {
    InUseManager& inUse;
    mqtt::ClientSerial sender;
    ~Release() { inUse.DecrementInUseCount(sender); }
  } release{inUse_, message.sender};

  auto request = decryptRequest(*message.client, message.payload);
  if (!request) {
    logging::Error("Error retrieving broker request", {{"error", request.error()}});
    return;
  }
  logging::Info("broker request", {{"request", request->LogValue()}});
  if (auto earlier = tracker_.Begin(request->messageID, message.expires)) {
    handleRepeat(message, request->messageID, *earlier);
    return;
  }
  processRequest(message, *request);
}

void MessageHandler::handleRepeat(const Message& message, const std::string& messageID,
                                  const RequestTracker::Earlier& earlier) {
  if (earlier.stage == RequestTracker::Stage::Running) {
    logging::Info("Ignore duplicate request while the first one runs; its answer serves both",
                  {{"messageID", messageID}});
    return;
  }
  if (!earlier.sent) {
    logging::Info("Ignore duplicate processed request", {{"messageID", messageID}});
    return;
  }
  logging::Info("Duplicate of an answered request; publishing the same response again",
                {{"messageID", messageID}});
  publisher_.PublishAgain(*earlier.sent, messageID, message.expires);
}

util::Result<model::Request> MessageHandler::decryptRequest(const mqtt::BrokerClient& sender,
                                                            std::string_view payload) const {
  auto envelope = model::DecodeEncryptedPayload(payload);
  if (!envelope) return util::Wrap("unmarshal encrypted payload", envelope.error());
  auto plaintext = sender.messageSecurer->Decrypt(envelope->cipherText);
  if (!plaintext) return util::Wrap("decrypt payload", plaintext.error());

  auto request = model::DecodeRequest(*plaintext);
  if (!request) {
    // Still answer what can be answered: a request whose identifier is readable gets a failure
    // response under it instead of silence.
    auto id = model::DecodeMessageID(*plaintext);
    if (!id || id->empty()) return util::Wrap("unmarshal request", request.error());
    model::Request substitute;
    substitute.messageID = std::move(*id);
    substitute.permission = model::PermissionRequest{};
    substitute.category = std::string(model::kCategoryPermission);
    return substitute;
  }
  std::vector<std::string> unopened;
  std::optional<util::Error> firstError;
  for (auto& [key, value] : request->encryptedEnvironment) {
    auto opened = sender.credentialSecurer->Decrypt(value);
    if (!opened) {
      unopened.push_back(key);
      if (!firstError) firstError = opened.error();
      continue;
    }
    value = std::move(*opened);
  }
  // One record per request, however many variables a hostile request brings.
  if (firstError) {
    logging::Warn("Unable to decrypt environment variable",
                  {logging::FirstNames("key", unopened), {"count", unopened.size()}, {"error", *firstError}});
  }
  return request;
}

void MessageHandler::processRequest(const Message& message, const model::Request& request) {
  std::optional<SentResponse> sent;
  // The record is settled on every way out, so that a repeat is never left waiting for a run that
  // has ended.
  struct Settle {
    RequestTracker& tracker;
    const std::string& id;
    std::optional<SentResponse>& sent;
    ~Settle() { tracker.Answered(id, std::move(sent)); }
  } settle{tracker_, request.messageID, sent};

  model::Response response = executeRequest(request, message);
  sent = publishResponse(message, response);
  logging::Info("broker response", {{"response", response.LogValue()}});
  logging::status::RequestAnswered(request.messageID, std::string(model::ToString(response.status)));
}

std::optional<SentResponse> MessageHandler::publishResponse(const Message& message,
                                                            model::Response& response) {
  // A repeat that came while the request ran was left to this run's answer, and it may live
  // longer than the message that started the run: the answer is owed until the last of them ends.
  Deadline deadline = message.expires;
  for (;;) {
    if (auto sent = publisher_.Publish(message.client, response, deadline)) return sent;
    const auto extended = tracker_.Expires(response.messageID);
    if (!extended || *extended <= deadline || *extended <= clock_.SteadyNow()) return std::nullopt;
    logging::Info("A repeat of the request lives longer; publishing its response until it expires",
                  {{"messageID", response.messageID}});
    deadline = *extended;
  }
}

model::Response MessageHandler::executeRequest(const model::Request& request, const Message& message) const {
  model::Response response;
  response.messageID = request.messageID;
  response.action = request.GetResourceAction();

  // Measured when the slot is taken: time spent waiting for it is gone from the lifetime.
  const auto now = clock_.SteadyNow();
  const auto remaining = message.expires - now;
  if (remaining <= std::chrono::steady_clock::duration::zero()) {
    response.status = model::Status::Fail;
    response.errorReason = model::ErrorReason::MessageExpired;
    response.errorDetail = fmt::format(
        "Requested action not executed because the request expired after waiting {} seconds for an "
        "execution slot.",
        wholeSeconds(now - message.arrived));
    return response;
  }
  if (request.EffectiveCategory() != model::kCategoryUpload) {
    const std::int64_t expected = request.GetExpectedScriptTimeoutSeconds();
    if (std::chrono::seconds(expected + 1) >= remaining) {
      response.status = model::Status::Fail;
      response.errorReason = model::ErrorReason::MessageExpired;
      response.errorDetail = fmt::format(
          "Requested action not executed because request expires in {} seconds, but the action is expected "
          "to take {} seconds to complete.",
          secondsLeft(remaining), expected);
      return response;
    }
  }

  // A wiring fault (a category, action type or script source with no entry) or an exception
  // from outside the request's own code.
  const auto unexpectedFailure = [&response](std::string_view cause) {
    response.status = model::Status::Fail;
    response.errorReason = model::ErrorReason::CommandExecution;
    response.errorDetail = fmt::format("Unexpected command execution failure: {}", cause);
    return response;
  };
  util::Result<model::ExecutionResult> executed;
  try {
    executed = requestExecutor_->ExecuteRequest(request);
  } catch (const model::BrokerError& e) {
    response.status = e.Status();
    response.errorReason = e.Reason();
    response.errorDetail = e.Message();
    return response;
  } catch (const std::exception& e) {
    return unexpectedFailure(e.what());
  } catch (...) {
    return unexpectedFailure("unknown error");
  }
  if (!executed) return unexpectedFailure(executed.error().Text());
  model::ExecutionResult& result = *executed;
  if (!result.Success()) return handleFailedExecution(request, result);
  response.status = model::Status::Success;
  if (result.stdOutBytes > result.stdOut.size()) response.credentialBytes = result.stdOutBytes;
  response.credential = std::move(result.stdOut);
  response.filename = std::move(result.outputFilename);
  return response;
}

model::Response MessageHandler::handleFailedExecution(const model::Request& request,
                                                      const model::ExecutionResult& result) const {
  const std::string& errorText = result.stdErr.empty() ? result.stdOut : result.stdErr;
  if (!request.errorLogURL.empty() && errorLogSender_) {
    errorLogSender_(request.errorLogURL, errorText);
    logging::Info("Standard error output sent", {{"url", util::RedactURL(request.errorLogURL)}});
  }
  model::Response response;
  response.messageID = request.messageID;
  response.action = request.GetResourceAction();
  response.status = model::Status::Fail;
  response.errorReason = model::ErrorReason::CommandExecution;
  response.errorDetail = errorText.substr(0, kErrorDetailBytes);
  response.errorDetailFromStdOut = result.stdErr.empty() && !result.stdOut.empty();
  return response;
}

}  // namespace halvern::pipeline
