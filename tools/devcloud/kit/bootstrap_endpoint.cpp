/*
 * Plays the bootstrap service over HTTPS: each POST to kPath is recorded, may use up one scripted
 * answer, and otherwise passes the token and body checks before issue builds and seals a
 * connection. The handlers run on the server's threads, so the script queue, template, records and
 * issued clients are shared under mu_, and cv_ wakes those who wait for a record, a client or the
 * stop. Records and issued clients are only appended, which keeps their indexes valid for the
 * endpoint's lifetime.
 */
#include "kit/bootstrap_endpoint.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "model/encrypted_payload.h"
#include "util/base64.h"

namespace halvern::devkit {
namespace {

// A multiple of three, so the base64 text has no padding: 18 bytes give 24 characters.
constexpr std::size_t kPasswordBytes = 18;
constexpr const char* kAuthorization = "Authorization";
constexpr const char* kBrokerAuth = "X-Halvern-Broker-Auth";
constexpr const char* kLiteralTokenPrefix = "TOKEN ";

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 can have.
char lowerCase(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string randomText(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("no random bytes");
  return util::Base64Encode(raw);
}

void answer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

}  // namespace

// Both names are compared through lowerCase, so "authorization" finds "Authorization". An absent
// header and one with an empty value give the same result.
std::string BootstrapRecord::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (std::ranges::equal(n, name, {}, lowerCase, lowerCase)) return v;
  }
  return {};
}

BootstrapEndpoint::BootstrapEndpoint(const LocalCA& ca, std::string host,
                                     std::vector<std::string> extraAltNames, std::string token,
                                     ConnectionTemplate connection)
    : host_(std::move(host)), token_(std::move(token)), template_(std::move(connection)) {
  std::vector<std::string> altNames{"DNS:" + host_};
  altNames.insert(altNames.end(), extraAltNames.begin(), extraAltNames.end());
  // Issued once and kept, so a restart presents the same certificate. Start() then runs within the
  // constructor, so Port() and URL() are usable as soon as the object exists.
  certificate_ = ca.Issue("bootstrap-endpoint", altNames);
  Start();
}

BootstrapEndpoint::~BootstrapEndpoint() { Stop(); }

void BootstrapEndpoint::Start() {
  {
    std::lock_guard lock(mu_);
    // Starting a running endpoint changes nothing. For a stopped one, stopping_ has to be cleared,
    // or later stalls would end at once.
    if (server_) return;
    stopping_ = false;
  }
  // A fresh server each time: routes and listener come back together on the same port.
  auto server = std::make_unique<HttpsServer>(certificate_);
  server->Raw().Post(
      kPath, [this](const httplib::Request& req, httplib::Response& res) { handleBootstrap(req, res); });
  auto other = [this](const httplib::Request& req, httplib::Response& res) { handleOther(req, res); };
  server->Raw().Post(kRedirectTargetPath, other);
  server->Raw().Get(kRedirectTargetPath, other);
  // port_ is 0 the first time, which lets the system choose; the chosen port is stored and asked
  // for again on later starts. Requests may arrive before server_ is set below, which is fine
  // because the handlers don't use it.
  server->Start(port_);
  port_ = server->Port();
  std::lock_guard lock(mu_);
  server_ = std::move(server);
}

void BootstrapEndpoint::Stop() {
  std::unique_ptr<HttpsServer> server;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Moving the server out leaves server_ null, so a second Stop(), such as the destructor's,
    // finds nothing to do. The notify below wakes stalled handlers; without it the stop would wait
    // for their stall to run out.
    server = std::move(server_);
  }
  cv_.notify_all();
  // Outside the lock: stopping waits for the handlers, which take it.
  if (server) server->Stop();
}

std::string BootstrapEndpoint::URL() const { return URLFor(kPath); }

std::string BootstrapEndpoint::URLFor(const std::string& path) const {
  return "https://" + host_ + ":" + std::to_string(port_) + path;
}

void BootstrapEndpoint::StallNext(int count) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < count; ++i) scripted_.push_back({.kind = Scripted::Kind::Stall});
}

void BootstrapEndpoint::SetStallDuration(std::chrono::milliseconds stall) {
  std::lock_guard lock(mu_);
  stall_ = stall;
}

void BootstrapEndpoint::AnswerNext(int status, std::string body, HeaderList headers) {
  std::lock_guard lock(mu_);
  scripted_.push_back({.kind = Scripted::Kind::Status,
                       .status = status,
                       .body = std::move(body),
                       .headers = std::move(headers)});
}

void BootstrapEndpoint::RedirectNext(std::string location) {
  // The address is fixed when the answer is queued, not when it is sent. The lock is left to
  // AnswerNext, as mu_ is not recursive.
  if (location.empty()) location = URLFor(kRedirectTargetPath);
  AnswerNext(302, "", {{"Location", std::move(location)}});
}

void BootstrapEndpoint::SealNextWithWrongKey() {
  std::lock_guard lock(mu_);
  scripted_.push_back({.kind = Scripted::Kind::WrongKey});
}

void BootstrapEndpoint::SealNext(std::string plaintext) {
  std::lock_guard lock(mu_);
  scripted_.push_back({.kind = Scripted::Kind::Sealed, .body = std::move(plaintext)});
}

void BootstrapEndpoint::SetTiming(std::int64_t disconnectSeconds, std::int64_t overlapSeconds) {
  std::lock_guard lock(mu_);
  template_.disconnectSeconds = disconnectSeconds;
  template_.overlapSeconds = overlapSeconds;
}

// The function runs inside issue while mu_ is held, so it must not call methods of this endpoint
// that take the lock: that would deadlock.
void BootstrapEndpoint::Customize(std::function<void(model::ConnectionInfo&)> change) {
  std::lock_guard lock(mu_);
  customize_ = std::move(change);
}

// Stores the request before anything judges it, so refused and malformed ones are kept too, with
// request left empty if the body doesn't decode. Returns an index rather than a reference, because
// the vector may move its elements when another request is added.
std::size_t BootstrapEndpoint::record(const httplib::Request& req) {
  BootstrapRecord r;
  r.method = req.method;
  r.path = req.path;
  for (const auto& [name, value] : req.headers) r.headers.emplace_back(name, value);
  r.body = req.body;
  if (auto decoded = model::DecodeBootstrapRequest(req.body)) r.request = std::move(*decoded);
  std::lock_guard lock(mu_);
  records_.push_back(std::move(r));
  cv_.notify_all();
  return records_.size() - 1;
}

void BootstrapEndpoint::Observe(Observer observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

// Completes a record once the answer is set, so answer() must come first: the status is read from
// res. The observer and its data are copied under the lock and used after it is released, which
// lets the observer call back into the endpoint. It runs before the handler returns, so a slow
// observer delays the answer to the client.
void BootstrapEndpoint::finish(std::size_t recordIndex, const httplib::Response& res,
                               std::optional<int> issued) {
  Observer observer;
  BootstrapRecord record;
  std::optional<IssuedClient> client;
  {
    std::lock_guard lock(mu_);
    records_[recordIndex].status = res.status;
    records_[recordIndex].issued = issued;
    cv_.notify_all();
    if (!observer_ || records_[recordIndex].path != kPath) return;
    observer = observer_;
    record = records_[recordIndex];
    if (issued) client = issued_[static_cast<std::size_t>(*issued)];
  }
  observer(record, client ? &*client : nullptr);
}

void BootstrapEndpoint::handleOther(const httplib::Request& req, httplib::Response& res) {
  const auto index = record(req);
  answer(res, 200, R"({"followed":true})");
  finish(index, res);
}

bool BootstrapEndpoint::acceptedToken(const std::string& header) const {
  // A configured literal token goes out as "TOKEN <token>"; a generated one goes out as it is.
  return header == token_ || header == kLiteralTokenPrefix + token_;
}

// The order of the steps decides what a scripted answer can override. Stall and Status act before
// the token is checked, whereas Sealed and WrongKey need a valid token and a usable shared key.
// The entry is taken off the queue first, so a POST refused with 401 or 400 has still used it up.
void BootstrapEndpoint::handleBootstrap(const httplib::Request& req, httplib::Response& res) {
  const auto index = record(req);
  std::optional<Scripted> scripted;
  {
    std::unique_lock lock(mu_);
    if (!scripted_.empty()) {
      scripted = std::move(scripted_.front());
      scripted_.pop_front();
    }
    if (scripted && scripted->kind == Scripted::Kind::Stall) {
      // Waiting releases mu_, so other requests go on meanwhile. Notifications for new records or
      // clients wake this too, but the predicate sends it back to waiting until the stall ends or
      // the endpoint stops.
      cv_.wait_for(lock, stall_, [this] { return stopping_; });
      // The client has given up by now. The record keeps status 0: nothing was answered in time.
      lock.unlock();
      answer(res, 504, R"({"message":"stalled"})");
      return;
    }
  }
  if (scripted && scripted->kind == Scripted::Kind::Status) {
    answer(res, scripted->status, scripted->body);
    for (const auto& [name, value] : scripted->headers) res.set_header(name, value);
    return finish(index, res);
  }

  // Both headers have to match; one correct header alone still gives 401.
  if (!acceptedToken(req.get_header_value(kAuthorization)) ||
      !acceptedToken(req.get_header_value(kBrokerAuth))) {
    answer(res, 401, R"({"message":"unauthorized"})");
    return finish(index, res);
  }
  auto request = model::DecodeBootstrapRequest(req.body);
  if (!request) {
    answer(res, 400, R"({"message":"malformed bootstrap request"})");
    return finish(index, res);
  }
  auto messageSecurer = crypto::NewSecurerFromKey(request->sharedKey);
  if (!messageSecurer) {
    answer(res, 400, R"({"message":"unusable shared_key"})");
    return finish(index, res);
  }

  // The plaintext is sealed as it is, without a check that it is a ConnectionInfo, and no client
  // is issued.
  if (scripted && scripted->kind == Scripted::Kind::Sealed) {
    auto sealed = (*messageSecurer)->Encrypt(scripted->body);
    answer(res, 200, model::EncodeEncryptedPayload({.cipherText = sealed ? *sealed : ""}));
    return finish(index, res);
  }
  // Normally the same securer seals the answer and is kept for later messages. With WrongKey they
  // differ, and issue recognises the case by comparing the two.
  crypto::SecurerPtr sealer = *messageSecurer;
  if (scripted && scripted->kind == Scripted::Kind::WrongKey) {
    auto other = crypto::NewSecurer();
    if (!other) throw std::runtime_error(other.error().Text());
    sealer = *other;
  }
  std::optional<int> issuedIndex;
  auto body = issue(*messageSecurer, sealer, issuedIndex);
  if (!body) {
    answer(res, 500, body.error().Text());
    return finish(index, res);
  }
  answer(res, 200, *body);
  finish(index, res, issuedIndex);
}

// Makes the credential key before taking mu_, then holds the lock through numbering, customizing,
// sealing and storing, so concurrent bootstraps get distinct numbers and indexes. issuedIndex is
// set only when a client was stored.
util::Result<std::string> BootstrapEndpoint::issue(const crypto::SecurerPtr& messageSecurer,
                                                   const crypto::SecurerPtr& sealer,
                                                   std::optional<int>& issuedIndex) {
  auto credentialSecurer = crypto::NewSecurer();
  if (!credentialSecurer) return util::Fail(credentialSecurer.error());
  std::lock_guard lock(mu_);
  const auto& t = template_;
  // A client sealed under another key cannot be used by the broker: it is answered, not issued.
  const bool usable = sealer == messageSecurer;
  model::ConnectionInfo info;
  // The number grows for every answer built, the index only for usable ones: after a good, a
  // wrong-key and another good answer, the stored clients are numbered 1 and 3 but have indexes 0
  // and 1.
  info.clientID = t.clientIDPrefix + "-" + std::to_string(++clientNumber_);
  info.mqttEndpoint = t.mqttEndpoint;
  info.mqttCredentials = {.username = t.username, .password = randomText(kPasswordBytes)};
  info.authTokenKeyName = t.authTokenKeyName;
  info.authTokenSigningKey = t.signingKeyPem;
  info.requestTopic = t.topicPrefix + "/" + info.clientID + "/requests";
  info.respondTopic = t.topicPrefix + "/" + info.clientID + "/responses";
  info.payloadPlaintextKey = (*credentialSecurer)->B64SecretKey();
  info.mqttKeepAliveSeconds = t.keepAliveSeconds;
  info.mqttDisconnectSeconds = t.disconnectSeconds;
  info.mqttPingTimeoutMillis = t.pingTimeoutMillis;
  info.mqttSubscribeTimeoutSeconds = t.subscribeTimeoutSeconds;
  info.clientRotateOverlapSeconds = t.overlapSeconds;
  info.maxCredentialSizeKB = t.maxCredentialSizeKB;
  info.maxPermissionTimeout = t.maxPermissionTimeout;
  info.maxScanTimeout = t.maxScanTimeout;
  info.maxRotateTimeout = t.maxRotateTimeout;
  // Runs after the topics are built, so changing clientID here leaves the topics with the old id.
  if (customize_) customize_(info);

  auto sealed = sealer->Encrypt(model::EncodeConnectionInfo(info));
  if (!sealed) return util::Fail(sealed.error());
  if (usable) {
    // The index is the size before the append, hence the client's position in issued_; finish and
    // Issued(int) rely on that.
    issuedIndex = static_cast<int>(issued_.size());
    issued_.push_back({.index = *issuedIndex,
                       .info = info,
                       .messageSecurer = messageSecurer,
                       .credentialSecurer = *credentialSecurer});
    cv_.notify_all();
  }
  return model::EncodeEncryptedPayload({.cipherText = *sealed});
}

std::vector<BootstrapRecord> BootstrapEndpoint::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<BootstrapRecord> BootstrapEndpoint::BootstrapRecords() const {
  std::vector<BootstrapRecord> out;
  // Records() returns a copy, so moving its elements out leaves records_ intact.
  for (auto& r : Records()) {
    if (r.path == kPath) out.push_back(std::move(r));
  }
  return out;
}

// Counts requests on both paths from their arrival, so a counted record may still have status 0.
// Returns false if the timeout passes first.
bool BootstrapEndpoint::WaitForRecords(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return records_.size() >= count; });
}

std::vector<IssuedClient> BootstrapEndpoint::Issued() const {
  std::lock_guard lock(mu_);
  return issued_;
}

std::optional<IssuedClient> BootstrapEndpoint::Issued(int index) const {
  std::lock_guard lock(mu_);
  if (index < 0 || index >= static_cast<int>(issued_.size())) return std::nullopt;
  return issued_[static_cast<std::size_t>(index)];
}

std::optional<IssuedClient> BootstrapEndpoint::IssuedTo(const std::string& clientID) const {
  std::lock_guard lock(mu_);
  auto it = std::find_if(issued_.begin(), issued_.end(),
                         [&](const auto& c) { return c.info.clientID == clientID; });
  if (it == issued_.end()) return std::nullopt;
  return *it;
}

// A client counts once it is stored, which is before its answer is sent and before finish
// completes its record.
bool BootstrapEndpoint::WaitForIssued(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return issued_.size() >= count; });
}

}  // namespace halvern::devkit
