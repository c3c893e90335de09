/*
 * Drives an MQTT client that runs as a Python child process, exchanging one JSON object per line.
 * Callers' threads write commands; the child's answers arrive on the reader thread of
 * PipedProcess, where onLine records them under mu_ and notifies cv_. Publish, WaitFor and
 * WaitForSubscriptions wait on that condition for their part of the recorded state, so an event
 * that came before the wait still counts.
 */
#include "support/service_side.h"

#include <stdexcept>

#include "util/base64.h"

namespace halvern::testing {
namespace {

// Debian's interpreter, where python3-paho-mqtt is installed; another python3 may come first on PATH.
constexpr const char* kPython = "/usr/bin/python3";

}  // namespace

ServiceSide::ServiceSide(const std::filesystem::path& dir, int port, const std::filesystem::path& caFile,
                         const std::string& clientID, const std::string& topicFilter) {
  std::filesystem::create_directories(dir);
  // The reader thread may call onLine before this assignment is done, so onLine must not touch
  // process_; the other members are declared ahead of it and already exist.
  process_ = std::make_unique<PipedProcess>(
      std::vector<std::string>{kPython, HALVERN_SERVICE_CLIENT_SCRIPT, "127.0.0.1", std::to_string(port),
                               caFile.string(), clientID, topicFilter},
      dir / "service-client.log", [this](const std::string& line) { onLine(line); });
}

void ServiceSide::WaitUntilReady() {
  if (!WaitForSubscriptions(1, kStartTimeLimit)) {
    throw std::runtime_error(
        "the service's MQTT client did not subscribe (is python3-paho-mqtt installed? "
        "scripts/install-deps.sh): " +
        process_->ErrorLog());
  }
}

ServiceSide::~ServiceSide() {
  // The reader thread calls onLine until the child ends; it must end before our members go.
  process_.reset();
}

void ServiceSide::onLine(const std::string& line) {
  // With exceptions turned off, text that is not JSON gives a discarded value, which the next
  // check drops; a parse error thrown on the reader thread would end the program.
  auto event = nlohmann::json::parse(line, nullptr, false);
  if (!event.is_object()) return;
  const auto kind = event.value("ev", "");
  std::lock_guard lock(mu_);
  if (kind == "message") {
    ServiceMessage m;
    m.topic = event.value("topic", "");
    auto payload = util::Base64Decode(event.value("payload", ""));
    m.payload = payload ? *payload : "";
    m.qos = event.value("qos", 0);
    m.retain = event.value("retain", false);
    if (event.contains("properties") && event["properties"].is_object()) m.properties = event["properties"];
    messages_.push_back(std::move(m));
  } else if (kind == "subscribed") {
    bool granted = true;
    // MQTT reason codes from 0x80 up are refusals: a granted QoS of 1 adds to the count, 0x87 (not
    // authorized) does not.
    for (const auto& code : event.value("codes", nlohmann::json::array()))
      granted = granted && code.get<int>() < 0x80;
    if (granted) ++subscriptions_;
  } else if (kind == "published") {
    // The presence of the id tells Publish that the outcome is known; an empty optional stands for
    // success, a text for failure.
    publishes_[event.value("id", std::int64_t{0})] = std::nullopt;
  } else if (kind == "publish_failed") {
    publishes_[event.value("id", std::int64_t{0})] = event.value("error", "publish failed");
  }
  cv_.notify_all();
}

util::Status ServiceSide::Publish(const std::string& topic, const std::string& payload,
                                  std::optional<std::uint32_t> expirySeconds, int qos,
                                  std::chrono::milliseconds timeout, bool retain) {
  std::int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    // The lock is dropped again before the write, so that the reader thread can record events
    // meanwhile.
    id = nextID_++;
  }
  nlohmann::json command{
      {"op", "publish"}, {"id", id},          {"topic", topic},  {"payload", util::Base64Encode(payload)},
      {"qos", qos},      {"expiry", nullptr}, {"retain", retain}};
  if (expirySeconds) command["expiry"] = *expirySeconds;
  if (!process_->WriteLine(command.dump())) return util::Fail("the service's MQTT client has ended");
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return publishes_.contains(id); })) {
    return util::Fail("publish to " + topic + ": no acknowledgement in time", util::ErrorKind::Timeout);
  }
  auto failure = publishes_[id];
  publishes_.erase(id);
  if (failure) return util::Fail("publish to " + topic + ": " + *failure);
  return {};
}

std::vector<ServiceMessage> ServiceSide::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::optional<std::vector<ServiceMessage>> ServiceSide::WaitFor(
    const std::function<bool(const ServiceMessage&)>& match, std::size_t count,
    std::chrono::milliseconds timeout) {
  std::vector<ServiceMessage> found;
  std::unique_lock lock(mu_);
  const bool enough = cv_.wait_for(lock, timeout, [&] {
    // The predicate rescans all messages after each wake, so earlier matches are cleared or they
    // would count twice. match is called with mu_ held and must not call methods of this object
    // that lock it.
    found.clear();
    for (const auto& m : messages_) {
      if (match(m)) found.push_back(m);
    }
    return found.size() >= count;
  });
  if (!enough) return std::nullopt;
  return found;
}

int ServiceSide::Subscriptions() const {
  std::lock_guard lock(mu_);
  return subscriptions_;
}

bool ServiceSide::WaitForSubscriptions(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The count is cumulative: after one grant, waiting for 2 means waiting for the subscription of
  // the next connection.
  return cv_.wait_for(lock, timeout, [&] { return subscriptions_ >= count; });
}

std::string ServiceSide::ErrorLog() const { return process_->ErrorLog(); }

}  // namespace halvern::testing
