#include "support/cloud_stand_in.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <sstream>
#include <stdexcept>

#include "model/encrypted_payload.h"
#include "support/custom_authorizer.h"

namespace halvern::testing {
namespace {

constexpr int kSigningKeyBits = 2048;
constexpr std::size_t kTokenBytes = 16;
constexpr const char* kTopicRoot = "halvern";
constexpr const char* kAuthTokenKeyName = "token";

// One RSA key for every stand-in of the process: making one costs a noticeable moment.
const std::string& signingKeyPem() {
  static const std::string pem = [] {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(kSigningKeyBits), &EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!key || !bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
      throw std::runtime_error("cannot make the signing key");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  }();
  return pem;
}

std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("no random bytes");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string responseFilter(const std::string& tenant) {
  return std::string(kTopicRoot) + "/" + tenant + "/+/responses";
}

}  // namespace

CloudStandIn::CloudStandIn(const std::filesystem::path& dir, CloudOptions options)
    : options_(std::move(options)),
      ca_(dir / "ca", "Halvern Test Cloud CA"),
      signingKeyPem_(signingKeyPem()) {
  if (options_.token.empty()) options_.token = "test-token-" + randomHex(kTokenBytes);
  MosquittoOptions mosquitto;
  mosquitto.persistence = options_.persistence;
  mosquitto.extraConfig = options_.mosquittoExtraConfig;
  broker_ = std::make_unique<Mosquitto>(dir / "mosquitto", ca_, mosquitto);
  // The service's client connects while the endpoint's certificate is being made.
  service_ = std::make_unique<ServiceSide>(dir / "service", broker_->port(), ca_.CertPath(),
                                           options_.tenant + "-service", responseFilter(options_.tenant));

  ConnectionTemplate connection;
  connection.mqttEndpoint = "127.0.0.1:" + std::to_string(broker_->port());
  connection.topicPrefix = std::string(kTopicRoot) + "/" + options_.tenant;
  connection.clientIDPrefix = options_.tenant + "-broker";
  connection.username = "broker-" + options_.tenant;
  connection.authTokenKeyName = kAuthTokenKeyName;
  connection.signingKeyPem = signingKeyPem_;
  // "*.localhost" for other tenants' names; clients that refuse a wildcard over a single label
  // find the tenant's own name.
  endpoint_ = std::make_unique<BootstrapEndpoint>(
      ca_, options_.tenant + "." + kServiceDomain,
      std::vector<std::string>{"DNS:*.localhost", "DNS:localhost", "IP:127.0.0.1"}, options_.token,
      std::move(connection));
  service_->WaitUntilReady();
}

CloudStandIn::~CloudStandIn() {
  // The service's client first, so that it leaves mosquitto rather than mosquitto leaving it.
  service_.reset();
  endpoint_.reset();
  broker_.reset();
}

IssuedClient CloudStandIn::Client(int index, std::chrono::milliseconds timeout) const {
  endpoint_->WaitForIssued(static_cast<std::size_t>(index) + 1, timeout);
  auto client = endpoint_->Issued(index);
  if (!client) throw std::runtime_error("no connection number " + std::to_string(index) + " was handed out");
  return *client;
}

util::Status CloudStandIn::SendRequest(const IssuedClient& client, const std::string& requestJson,
                                       std::optional<std::uint32_t> expirySeconds) {
  auto sealed = client.messageSecurer->Encrypt(requestJson);
  if (!sealed) return util::Fail(sealed.error());
  return PublishRaw(client.info.RequestTopic, model::EncodeEncryptedPayload({.CipherText = *sealed}),
                    expirySeconds);
}

util::Status CloudStandIn::SendRequest(int clientIndex, const std::string& requestJson,
                                       std::optional<std::uint32_t> expirySeconds) {
  auto client = endpoint_->Issued(clientIndex);
  if (!client) return util::Fail("no connection number " + std::to_string(clientIndex));
  return SendRequest(*client, requestJson, expirySeconds);
}

util::Status CloudStandIn::PublishRaw(const std::string& topic, const std::string& payload,
                                      std::optional<std::uint32_t> expirySeconds) {
  return service_->Publish(topic, payload, expirySeconds);
}

std::string CloudStandIn::SealEnvironmentValue(const IssuedClient& client, const std::string& value) const {
  auto sealed = client.credentialSecurer->Encrypt(value);
  if (!sealed) throw std::runtime_error(sealed.error().Text());
  return *sealed;
}

util::Result<ServiceResponse> CloudStandIn::OpenResponse(const ServiceMessage& message) const {
  std::optional<IssuedClient> client;
  for (auto& c : endpoint_->Issued()) {
    if (c.info.RespondTopic == message.topic) client = std::move(c);
  }
  if (!client) return util::Fail("no connection responds on " + message.topic);
  auto envelope = model::DecodeEncryptedPayload(message.payload);
  if (!envelope) return util::Wrap("read envelope", envelope.error());
  auto plaintext = client->messageSecurer->Decrypt(envelope->CipherText);
  if (!plaintext) return util::Wrap("open envelope", plaintext.error());
  auto response = model::DecodeResponse(*plaintext);
  if (!response) return util::Wrap("read response", response.error());
  ServiceResponse out;
  out.clientID = client->info.ClientID;
  out.response = std::move(*response);
  out.message = message;
  if (!out.response.Credential.empty()) {
    auto credential = client->credentialSecurer->Decrypt(out.response.Credential);
    if (!credential) return util::Wrap("open credential", credential.error());
    out.credential = std::move(*credential);
  }
  return out;
}

util::Result<std::vector<ServiceResponse>> CloudStandIn::WaitResponses(
    const std::string& messageID, std::size_t count, std::chrono::milliseconds timeout) const {
  auto matches = [&](const ServiceMessage& m) {
    auto opened = OpenResponse(m);
    return opened && opened->response.MessageID == messageID;
  };
  auto found = service_->WaitFor(matches, count, timeout);
  if (!found) {
    return util::Fail("no " + std::to_string(count) + " response(s) to " + messageID + " in time",
                      util::ErrorKind::Timeout);
  }
  std::vector<ServiceResponse> out;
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
  broker_->Restart();
  if (!service_->WaitForSubscriptions(before + 1, kDefaultWait))
    throw std::runtime_error("the service's MQTT client did not come back: " + service_->ErrorLog());
}

util::Status CloudStandIn::CheckAuthorizer(const IssuedClient& client) const {
  const auto usernames = LoggedUsernames(broker_->Log(), client.info.ClientID);
  if (usernames.empty()) return util::Fail(client.info.ClientID + " never connected");
  for (const auto& username : usernames) {
    if (auto checked = CheckCustomAuthUsername(username, client.info); !checked)
      return util::Wrap(client.info.ClientID + " connected as " + username, checked.error());
  }
  return {};
}

std::vector<std::string> CloudStandIn::Secrets() const {
  std::vector<std::string> out{options_.token};
  for (const auto& r : endpoint_->BootstrapRecords()) {
    if (r.request && !r.request->SharedKey.empty()) out.push_back(r.request->SharedKey);
  }
  for (const auto& c : endpoint_->Issued()) {
    out.push_back(c.info.PayloadPlaintextKey);
    out.push_back(c.info.MqttCredentials.Password);
  }
  std::istringstream lines(signingKeyPem_);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.rfind("-----", 0) != 0) out.push_back(line);
  }
  return out;
}

}  // namespace halvern::testing
