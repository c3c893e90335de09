#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/securer.h"
#include "kit/https_server.h"
#include "kit/local_ca.h"
#include "model/bootstrap_request.h"
#include "model/connection_info.h"

namespace halvern::devkit {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One connection handed out by a successful bootstrap, with the keys the service keeps for it.
struct IssuedClient {
  int index = 0;                         // 0 for the first successful bootstrap
  model::ConnectionInfo info;            // exactly as sealed into the answer
  crypto::SecurerPtr messageSecurer;     // from the request's shared_key: requests and responses
  crypto::SecurerPtr credentialSecurer;  // from payload_plaintext_key: credentials, environment
};

// One request the endpoint received, on any path.
struct BootstrapRecord {
  std::string method;
  std::string path;
  HeaderList headers;  // as received
  std::string body;
  std::optional<model::BootstrapRequest> request;  // when the body decoded
  int status = 0;             // the status answered; 0 while stalled or when the client gave up
  std::optional<int> issued;  // index of the IssuedClient this answer carried

  // The first value of the header (names without regard to case), or the empty text.
  std::string Header(std::string_view name) const;
};

// What the endpoint puts into every ConnectionInfo, before the per-client values.
struct ConnectionTemplate {
  std::string mqttEndpoint;    // "127.0.0.1:<port>" of the local mosquitto
  std::string topicPrefix;     // topics are <prefix>/<client id>/requests and .../responses
  std::string clientIDPrefix;  // client ids are <prefix>-<n>, n counting answers from 1
  std::string username;        // custom-authorizer user name, before the broker's query parts
  std::string authTokenKeyName;
  std::string signingKeyPem;  // RSA key that signs the broker's token
  std::int64_t keepAliveSeconds = 30;
  std::int64_t disconnectSeconds = 900;
  std::int64_t overlapSeconds = 300;
  std::int64_t pingTimeoutMillis = 0;
  std::int64_t subscribeTimeoutSeconds = 10;
  std::int64_t maxCredentialSizeKB = 0;  // 0: the broker's default applies
  std::int64_t maxPermissionTimeout = 300;
  std::int64_t maxScanTimeout = 600;
  std::int64_t maxRotateTimeout = 300;
};

// The cloud service's bootstrap endpoint: HTTPS on 127.0.0.1 at POST kPath. It checks both
// authentication headers against the token (bare, or as "TOKEN <token>"), reads the BootstrapRequest, and
// answers 200 with
// {"ciphertext_payload": ...}: a fresh ConnectionInfo sealed with the request's shared_key.
// Scripted answers replace that, one per POST in the order queued, to play a faulty service.
class BootstrapEndpoint {
 public:
  static constexpr const char* kPath = "/api/broker/bootstrap";
  // Where RedirectNext points by default; records what arrives there and answers 200.
  static constexpr const char* kRedirectTargetPath = "/api/broker/elsewhere";
  // Long past the bootstrap client's 20-second limit; a stall ends early when the endpoint stops.
  static constexpr auto kDefaultStall = std::chrono::seconds(25);

  // host names the certificate and the URL (e.g. "acme.localhost"); token is what both
  // authentication headers must carry.
  BootstrapEndpoint(const LocalCA& ca, std::string host, std::vector<std::string> extraAltNames,
                    std::string token, ConnectionTemplate connection);
  ~BootstrapEndpoint();
  BootstrapEndpoint(const BootstrapEndpoint&) = delete;
  BootstrapEndpoint& operator=(const BootstrapEndpoint&) = delete;

  // The first start takes a free port; later starts come back on the same port.
  void Start();
  // Down: connections are refused until Start(). Stalled answers end at once.
  void Stop();
  int Port() const { return port_; }
  // "https://<host>:<port>/api/broker/bootstrap"
  std::string URL() const;
  std::string URLFor(const std::string& path) const;

  // Scripted answers, each taken by one POST to kPath.
  // Hold the answer past the client's time limit (then the connection is closed unanswered).
  void StallNext(int count = 1);
  void SetStallDuration(std::chrono::milliseconds stall);
  // Answer with this status and body, whatever the request.
  void AnswerNext(int status, std::string body, HeaderList headers = {});
  // 302 to location (default: kRedirectTargetPath on this endpoint).
  void RedirectNext(std::string location = {});
  // A proper ConnectionInfo, sealed with a key that is not the request's.
  void SealNextWithWrongKey();
  // 200 with an envelope around this plaintext, sealed with the request's key.
  void SealNext(std::string plaintext);

  // Timing and other fields of the ConnectionInfo of later bootstraps.
  void SetTiming(std::int64_t disconnectSeconds, std::int64_t overlapSeconds);
  // Runs on each ConnectionInfo just before it is sealed (after the per-client values are set).
  void Customize(std::function<void(model::ConnectionInfo&)> change);

  // Told of every answered POST to kPath, outside the endpoint's lock, with the client that the
  // answer handed out (null when none). Stalled answers are not told.
  using Observer = std::function<void(const BootstrapRecord&, const IssuedClient*)>;
  void Observe(Observer observer);

  std::vector<BootstrapRecord> Records() const;
  // The records of POSTs to kPath only.
  std::vector<BootstrapRecord> BootstrapRecords() const;
  bool WaitForRecords(std::size_t count, std::chrono::milliseconds timeout) const;
  std::vector<IssuedClient> Issued() const;
  std::optional<IssuedClient> Issued(int index) const;
  std::optional<IssuedClient> IssuedTo(const std::string& clientID) const;
  bool WaitForIssued(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Scripted {
    enum class Kind { Stall, Status, WrongKey, Sealed } kind;
    int status = 0;
    std::string body{};
    HeaderList headers{};
  };

  void handleBootstrap(const httplib::Request& req, httplib::Response& res);
  void handleOther(const httplib::Request& req, httplib::Response& res);
  bool acceptedToken(const std::string& header) const;
  std::size_t record(const httplib::Request& req);
  void finish(std::size_t recordIndex, const httplib::Response& res, std::optional<int> issued = {});
  // Builds, seals and records a new connection; the answer's body, or an error text.
  util::Result<std::string> issue(const crypto::SecurerPtr& messageSecurer, const crypto::SecurerPtr& sealer,
                                  std::optional<int>& issuedIndex);

  std::string host_;
  std::string token_;
  LocalCA::Issued certificate_;
  std::unique_ptr<HttpsServer> server_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::chrono::milliseconds stall_ = kDefaultStall;
  std::deque<Scripted> scripted_;
  ConnectionTemplate template_;
  std::function<void(model::ConnectionInfo&)> customize_;
  Observer observer_;
  std::vector<BootstrapRecord> records_;
  std::vector<IssuedClient> issued_;
  int clientNumber_ = 0;
};

}  // namespace halvern::devkit
