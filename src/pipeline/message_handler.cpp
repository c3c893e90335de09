#include "pipeline/message_handler.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <vector>

#include "logging/logger.h"
#include "logging/status_board.h"
#include "model/broker_error.h"
#include "model/encrypted_payload.h"
#include "model/request_json.h"
#include "platform/memory.h"
#include "util/redact_url.h"

namespace halvern::pipeline {

MessageHandler::MessageHandler(std::shared_ptr<const executor::RequestExecutor> requestExecutor,
                               InUseManager& inUse, RequestTracker& tracker, Publisher& publisher,
                               ErrorLogSenderFunc errorLogSender)
    : RequestExecutor(std::move(requestExecutor)),
      inUse_(inUse),
      tracker_(tracker),
      publisher_(publisher),
      ErrorLogSender(std::move(errorLogSender)) {
  workers_.reserve(kExecutionSlots);
  for (int i = 0; i < kExecutionSlots; ++i) workers_.emplace_back([this] { work(); });
}

MessageHandler::~MessageHandler() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  workers_.clear();  // joins
}

void MessageHandler::HandleMessage(mqtt::ClientSerial sender, std::string payload,
                                   std::int64_t lifetimeSeconds) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(Message{sender, std::move(payload), lifetimeSeconds});
  }
  work_cv_.notify_one();
}

std::size_t MessageHandler::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size() + running_;
}

bool MessageHandler::WaitIdle(const util::Context& ctx) const {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    idle_cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return (queue_.empty() && running_ == 0) || ctx.Done(); });
  return queue_.empty() && running_ == 0;
}

void MessageHandler::work() {
  for (;;) {
    std::unique_lock lock(mu_);
    work_cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;
    Message message = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();

    handle(message);

    lock.lock();
    --running_;
    const bool idle = queue_.empty() && running_ == 0;
    lock.unlock();
    if (idle) {
      idle_cv_.notify_all();
      // What a burst of requests took (payloads, script output, the workers' arenas) goes back.
      platform::ReleaseFreeMemory();
    }
  }
}

void MessageHandler::handle(const Message& message) {
  if (!inUse_.IncrementInUseCount(message.sender)) {
    logging::Info("Broker shutting down. Ignoring broker request after shutdown started");
    return;
  }
  struct Release {
    InUseManager& inUse;
    mqtt::ClientSerial sender;
    ~Release() { inUse.DecrementInUseCount(sender); }
  } release{inUse_, message.sender};

  const mqtt::BrokerClientPtr sender = publisher_.GetClient(message.sender);
  if (!sender) {
    logging::Error("No client context found for sender; cannot decrypt request",
                   {{"sender", message.sender}});
    return;
  }
  auto request = decryptRequest(*sender, message.payload);
  if (!request) {
    logging::Error("Error retrieving broker request", {{"error", request.error()}});
    return;
  }
  logging::Info("broker request", {{"request", request->LogValue()}});
  if (tracker_.IsCompleted(request->MessageID)) {
    logging::Info("Ignore duplicate processed request", {{"messageID", request->MessageID}});
    return;
  }
  processRequest(sender, *request, message.lifetimeSeconds);
}

util::Result<model::Request> MessageHandler::decryptRequest(const mqtt::BrokerClient& sender,
                                                            std::string_view payload) const {
  auto envelope = model::DecodeEncryptedPayload(payload);
  if (!envelope) return util::Wrap("unmarshal encrypted payload", envelope.error());
  auto plaintext = sender.MessageSecurer->Decrypt(envelope->CipherText);
  if (!plaintext) return util::Wrap("decrypt payload", plaintext.error());

  auto request = model::DecodeRequest(*plaintext);
  if (!request) {
    // Still answer what can be answered: a request whose identifier is readable gets a failure
    // response under it instead of silence.
    auto id = model::DecodeMessageID(*plaintext);
    if (!id || id->empty()) return util::Wrap("unmarshal request", request.error());
    model::Request substitute;
    substitute.MessageID = std::move(*id);
    substitute.Permission = model::PermissionRequest{};
    substitute.Category = std::string(model::kCategoryPermission);
    return substitute;
  }
  std::vector<std::string> unopened;
  std::optional<util::Error> firstError;
  for (auto& [key, value] : request->EncryptedEnvironment) {
    auto opened = sender.CredentialSecurer->Decrypt(value);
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

void MessageHandler::processRequest(const mqtt::BrokerClientPtr& sender, const model::Request& request,
                                    std::int64_t lifetimeSeconds) {
  tracker_.Start(request.MessageID, lifetimeSeconds);
  model::Response response = executeRequest(request, lifetimeSeconds);
  tracker_.Executed(request.MessageID);
  const std::int64_t remaining = tracker_.RemainingSeconds(request.MessageID);
  publisher_.Publish(sender, response, remaining);
  logging::Info("broker response", {{"response", response.LogValue()}});
  logging::status::RequestAnswered(request.MessageID, std::string(model::ToString(response.Status)));
  tracker_.Responded(request.MessageID);
  tracker_.Clear(request.MessageID);
}

model::Response MessageHandler::executeRequest(const model::Request& request,
                                               std::int64_t lifetimeSeconds) const {
  model::Response response;
  response.MessageID = request.MessageID;
  response.Action = request.GetResourceAction();

  if (request.EffectiveCategory() != model::kCategoryUpload) {
    const std::int64_t expected = request.GetExpectedScriptTimeoutSeconds();
    if (expected >= lifetimeSeconds - 1) {
      response.Status = model::Status::Fail;
      response.ErrorReason = model::ErrorReason::MessageExpired;
      response.ErrorDetail = fmt::format(
          "Requested action not executed because request expires in {} seconds, but the action is expected "
          "to "
          "take {} seconds to complete.",
          lifetimeSeconds, expected);
      return response;
    }
  }

  model::ExecutionResult result;
  try {
    result = RequestExecutor->ExecuteRequest(request);
  } catch (const model::BrokerError& e) {
    response.Status = e.Status();
    response.ErrorReason = e.Reason();
    response.ErrorDetail = e.Message();
    return response;
  } catch (const std::exception& e) {
    response.Status = model::Status::Fail;
    response.ErrorReason = model::ErrorReason::CommandExecution;
    response.ErrorDetail = fmt::format("Unexpected command execution failure: {}", e.what());
    return response;
  } catch (...) {
    response.Status = model::Status::Fail;
    response.ErrorReason = model::ErrorReason::CommandExecution;
    response.ErrorDetail = "Unexpected command execution failure: unknown error";
    return response;
  }
  if (!result.Success()) return handleFailedExecution(request, result);
  response.Status = model::Status::Success;
  if (result.StdOutBytes > result.StdOut.size()) response.CredentialBytes = result.StdOutBytes;
  response.Credential = std::move(result.StdOut);
  response.Filename = std::move(result.OutputFilename);
  return response;
}

model::Response MessageHandler::handleFailedExecution(const model::Request& request,
                                                      const model::ExecutionResult& result) const {
  const std::string& errorText = result.StdErr.empty() ? result.StdOut : result.StdErr;
  if (!request.ErrorLogURL.empty() && ErrorLogSender) {
    ErrorLogSender(request.ErrorLogURL, errorText);
    logging::Info("Standard error output sent", {{"url", util::RedactURL(request.ErrorLogURL)}});
  }
  model::Response response;
  response.MessageID = request.MessageID;
  response.Action = request.GetResourceAction();
  response.Status = model::Status::Fail;
  response.ErrorReason = model::ErrorReason::CommandExecution;
  response.ErrorDetail = errorText.substr(0, kErrorDetailBytes);
  response.ErrorDetailFromStdOut = result.StdErr.empty() && !result.StdOut.empty();
  return response;
}

}  // namespace halvern::pipeline
