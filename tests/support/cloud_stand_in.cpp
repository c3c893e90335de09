#include "support/cloud_stand_in.h"

#include <sstream>
#include <stdexcept>

#include "kit/service_messages.h"
#include "support/custom_authorizer.h"

namespace halvern::testing {
namespace {

constexpr std::size_t kTokenBytes = 16;

}  // namespace

CloudStandIn::CloudStandIn(const std::filesystem::path& dir, CloudOptions options) {
  if (options.token.empty()) options.token = "test-token-" + devkit::RandomHex(kTokenBytes);
  cloud_ = std::make_unique<devkit::LocalCloud>(dir, devkit::LocalCloudOptions{
                                                         .tenant = options.tenant,
                                                         .token = options.token,
                                                         .persistence = options.persistence,
                                                         .mosquittoExtraConfig = options.mosquittoExtraConfig,
                                                     });
  service_ = std::make_unique<ServiceSide>(dir / "service", cloud_->Broker().Port(), CAFile(),
                                           options.tenant + "-service", cloud_->ResponseFilter());
  service_->WaitUntilReady();
}

CloudStandIn::~CloudStandIn() {
  // The service's client first, so that it leaves mosquitto rather than mosquitto leaving it.
  service_.reset();
  cloud_.reset();
}

IssuedClient CloudStandIn::Client(int index, std::chrono::milliseconds timeout) const {
  cloud_->Endpoint().WaitForIssued(static_cast<std::size_t>(index) + 1, timeout);
  auto client = cloud_->Endpoint().Issued(index);
  if (!client) throw std::runtime_error("no connection number " + std::to_string(index) + " was handed out");
  return *client;
}

util::Status CloudStandIn::SendRequest(const IssuedClient& client, const std::string& requestJson,
                                       std::optional<std::uint32_t> expirySeconds) {
  auto sealed = devkit::SealRequest(client, requestJson);
  if (!sealed) return util::Fail(sealed.error());
  return PublishRaw(client.info.requestTopic, *sealed, expirySeconds);
}

util::Status CloudStandIn::SendRequest(int clientIndex, const std::string& requestJson,
                                       std::optional<std::uint32_t> expirySeconds) {
  auto client = cloud_->Endpoint().Issued(clientIndex);
  if (!client) return util::Fail("no connection number " + std::to_string(clientIndex));
  return SendRequest(*client, requestJson, expirySeconds);
}

util::Status CloudStandIn::PublishRaw(const std::string& topic, const std::string& payload,
                                      std::optional<std::uint32_t> expirySeconds) {
  return service_->Publish(topic, payload, expirySeconds);
}

std::string CloudStandIn::SealEnvironmentValue(const IssuedClient& client, const std::string& value) const {
  auto sealed = devkit::SealEnvironmentValue(client, value);
  if (!sealed) throw std::runtime_error(sealed.error().Text());
  return *sealed;
}

util::Result<ServiceResponse> CloudStandIn::OpenResponse(const ServiceMessage& message) const {
  std::optional<IssuedClient> client;
  for (auto& c : cloud_->Endpoint().Issued()) {
    if (c.info.respondTopic == message.topic) client = std::move(c);
  }
  if (!client) return util::Fail("no connection responds on " + message.topic);
  auto opened = devkit::OpenResponse(*client, message.payload);
  if (!opened) return util::Fail(opened.error());
  ServiceResponse out;
  out.clientID = client->info.clientID;
  out.response = std::move(opened->response);
  out.credential = std::move(opened->credential);
  out.message = message;
  return out;
}

util::Result<std::vector<ServiceResponse>> CloudStandIn::WaitResponses(
    const std::string& messageID, std::size_t count, std::chrono::milliseconds timeout) const {
  auto matches = [&](const ServiceMessage& m) {
    auto opened = OpenResponse(m);
    return opened && opened->response.messageID == messageID;
  };
  auto found = service_->WaitFor(matches, count, timeout);
  if (!found) {
    return util::Fail("no " + std::to_string(count) + " response(s) to " + messageID + " in time",
                      util::ErrorKind::Timeout);
  }
  std::vector<ServiceResponse> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(*OpenResponse((*found)[i]));
  return out;
}

util::Result<ServiceResponse> CloudStandIn::WaitResponse(const std::string& messageID,
                                                         std::chrono::milliseconds timeout) const {
  auto responses = WaitResponses(messageID, 1, timeout);
  if (!responses) return util::Fail(responses.error());
  return responses->front();
}

std::vector<ServiceResponse> CloudStandIn::Responses() const {
  std::vector<ServiceResponse> out;
  for (const auto& m : service_->Messages()) {
    if (auto opened = OpenResponse(m)) out.push_back(std::move(*opened));
  }
  return out;
}

void CloudStandIn::RestartBroker() {
  const int before = service_->Subscriptions();
  cloud_->Broker().Restart();
  if (!service_->WaitForSubscriptions(before + 1, kDefaultWait))
    throw std::runtime_error("the service's MQTT client did not come back: " + service_->ErrorLog());
}

util::Status CloudStandIn::CheckAuthorizer(const IssuedClient& client) const {
  const auto usernames = LoggedUsernames(cloud_->Broker().Log(), client.info.clientID);
  if (usernames.empty()) return util::Fail(client.info.clientID + " never connected");
  for (const auto& username : usernames) {
    if (auto checked = CheckCustomAuthUsername(username, client.info); !checked)
      return util::Wrap(client.info.clientID + " connected as " + username, checked.error());
  }
  return {};
}

std::vector<std::string> CloudStandIn::Secrets() const {
  std::vector<std::string> out{Token()};
  for (const auto& r : cloud_->Endpoint().BootstrapRecords()) {
    if (r.request && !r.request->sharedKey.empty()) out.push_back(r.request->sharedKey);
  }
  for (const auto& c : cloud_->Endpoint().Issued()) {
    out.push_back(c.info.payloadPlaintextKey);
    out.push_back(c.info.mqttCredentials.password);
  }
  std::istringstream lines(cloud_->SigningKeyPem());
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.rfind("-----", 0) != 0) out.push_back(line);
  }
  return out;
}

}  // namespace halvern::testing
