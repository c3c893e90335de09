// The bootstrap POST against an HTTPS server on 127.0.0.1.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "connection/bootstrapper.h"
#include "model/encrypted_payload.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace halvern::connection {
namespace {

using halvern::testing::HttpsServer;
using halvern::testing::LogCapture;
using halvern::testing::TempDir;
using halvern::testing::TestCA;
using namespace std::chrono_literals;

// A stalled handler sleeps for this plus 800 ms, 1500 ms in all, so the client's limit runs out
// well before the handler returns.
constexpr auto kLimit = 700ms;  // the test client's limit per exchange

// Runs real exchanges against a local server whose handler works on the server's own threads. That
// is why bodies_ and headers_ are guarded by mu_ and requests_ is atomic. The plain fields
// stallFirst_, answer_ and info_ are set by a test between exchanges.
class BootstrapExchangeTest : public ::testing::Test {
 protected:
  // Each of these initialisers needs an earlier member: ca_ takes a path in dir_, server_ a
  // certificate from ca_, and the client trusts that same CA. The fields must therefore stay
  // declared in this order.
  BootstrapExchangeTest() : ca_(dir_ / "ca"), server_(ca_.Issue("server")), bootstrapper_(testClient(ca_)) {
    // A request is first counted and recorded, then stalled if its number is low enough, then
    // given to answer_ if that is set. Otherwise the answer is info_, sealed with the key found in
    // the request. Stalled requests are thus counted and recorded too.
    server_.Raw().Post("/api/broker/bootstrap", [this](const httplib::Request& req, httplib::Response& res) {
      const int n = ++requests_;
      {
        // Held only for the two copies, so a request that sleeps below does not stop the next
        // attempt from being recorded.
        std::lock_guard lock(mu_);
        bodies_.push_back(req.body);
        headers_.push_back(req.headers);
      }
      // Counting starts at 1, so 0 stalls nothing, while 2 stalls requests 1 and 2 and lets
      // request 3 through.
      if (n <= stallFirst_) {
        std::this_thread::sleep_for(kLimit + 800ms);
        return;
      }
      if (answer_) return answer_(req, res);
      // The client can open the answer only if it is sealed with the key it has just sent, so the
      // key is read from the body each time.
      const auto key = nlohmann::json::parse(req.body)["shared_key"].get<std::string>();
      auto securer = crypto::NewSecurerFromKey(key);
      res.set_content(model::EncodeEncryptedPayload(
                          {.cipherText = *(*securer)->Encrypt(model::EncodeConnectionInfo(info_))}),
                      "application/json");
    });
    // info_ may still be filled in after the start, because no request is sent before a test calls
    // the bootstrapper.
    server_.Start();
    info_.clientID = "client-1";
    info_.payloadPlaintextKey = (*crypto::NewSecurer())->B64SecretKey();

    bootstrapper_.baseURL = server_.Url("/api/broker/bootstrap");
    bootstrapper_.authHeader = "tok-123";
    bootstrapper_.brokerAuthHeader = "tok-123";
    bootstrapper_.buildBootstrapRequest =
        [](const std::string& key) -> util::Result<model::BootstrapRequest> {
      return model::BootstrapRequest{.brokerName = "b", .sharedKey = key};
    };
  }

  // Static because it is called from the constructor's initialiser list, when later members do not
  // exist yet; the CA is its one input.
  static httpclient::Client testClient(const TestCA& ca) {
    httpclient::Client::Settings settings;
    settings.tls = httpclient::CustomTLSConfig(ca.CertPath().string());
    return httpclient::Client::WithSettings(std::move(settings), kLimit);
  }
  // Makes a new securer, and so a new shared key, for each call. The temporary lives until the
  // full expression ends, which is after HttpBootstrap has returned.
  util::Result<model::ConnectionInfo> exchange() {
    return bootstrapper_.HttpBootstrap(**crypto::NewSecurer());
  }
  // Collects the attempt numbers of the retry warnings in log order. The log is not cleared
  // between exchanges, so a second exchange in one test adds to the entries of the first.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& r : logs_.Records()) {
      if (r.message == "Bootstrap request timed out, retrying") out.push_back(LogCapture::Attr(r, "attempt"));
    }
    return out;
  }

  TempDir dir_;
  TestCA ca_;
  HttpsServer server_;
  Bootstrapper bootstrapper_;
  std::atomic<int> requests_{0};
  int stallFirst_ = 0;
  std::function<void(const httplib::Request&, httplib::Response&)> answer_;
  model::ConnectionInfo info_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
  std::vector<httplib::Headers> headers_;
  LogCapture logs_;
};

// The fixture never sets maxCredentialSizeKB, so the 20 comes from a default. The second exchange
// is there to compare its shared key with the first one.
TEST_F(BootstrapExchangeTest, ARecordSealedWithTheFreshKeyComesBackWithItsDefaults) {
  auto got = exchange();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->clientID, "client-1");
  EXPECT_EQ(got->maxCredentialSizeKB, 20);
  ASSERT_TRUE(exchange().has_value());
  std::lock_guard lock(mu_);
  ASSERT_EQ(bodies_.size(), 2u);
  EXPECT_NE(nlohmann::json::parse(bodies_[0])["shared_key"], nlohmann::json::parse(bodies_[1])["shared_key"]);
  const auto& h = headers_[0];
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"},
                                                        {"Accept", "application/json"},
                                                        {"Authorization", "tok-123"},
                                                        {"X-Halvern-Broker-Auth", "tok-123"}}) {
    // httplib compares header names without regard to case, so this checks the presence and value
    // of a header but not its spelling.
    auto it = h.find(name);
    ASSERT_NE(it, h.end()) << name;
    EXPECT_EQ(it->second, value) << name;
  }
}

// The first exchange succeeds on attempt 3 after two warnings. In the second all three attempts
// time out; the last one becomes the returned error and is not logged as a retry, so two more
// warnings bring the total to 4, not 5.
TEST_F(BootstrapExchangeTest, TimeOutsAreTriedThreeTimesWithoutPause) {
  stallFirst_ = 2;
  auto got = exchange();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(warnings(), (std::vector<std::string>{"1", "2"}));

  // The handler compares a running count with stallFirst_. Without this reset the next request
  // would be number 4, which is above 3, and would be answered.
  requests_ = 0;
  stallFirst_ = 3;
  auto failed = exchange();
  ASSERT_FALSE(failed.has_value());
  // With position 0, rfind can match only at the start, so this is a prefix check that leaves the
  // transport's own wording open.
  EXPECT_EQ(failed.error().Text().rfind("send bootstrap request (attempt 3): ", 0), 0u)
      << failed.error().Text();
  EXPECT_EQ(warnings().size(), 4u);
}

// Unlike a timeout, a refused connection is not tried again: the error names attempt 1 and no
// retry warning is logged.
TEST_F(BootstrapExchangeTest, ARefusedConnectionFailsAtOnce) {
  bootstrapper_.baseURL = "https://127.0.0.1:1/api/broker/bootstrap";
  auto failed = exchange();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text().rfind("send bootstrap request (attempt 1): ", 0), 0u)
      << failed.error().Text();
  EXPECT_TRUE(warnings().empty());
}

// Success codes other than 200 count as errors too. For 204 the body is empty, and the text still
// ends with the ", Response: " part.
TEST_F(BootstrapExchangeTest, EveryOtherStatusIsABootstrapErrorWithTheWholeBody) {
  for (const auto& [status, body] :
       std::vector<std::pair<int, std::string>>{{201, "created"}, {204, ""}, {500, "abc"}}) {
    answer_ = [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!body.empty()) res.set_content(body, "text/plain");
    };
    auto failed = exchange();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Text(), "Error calling bootstrap endpoint. HTTP status code: " +
                                         std::to_string(status) + ", Response: " + body);
  }
}

// The first answer is small enough to be read, but the error quotes only its first
// kRefusedAnswerExcerptBytes bytes and then gives the full length, 65536. The second is refused
// for its size and none of it is quoted.
TEST_F(BootstrapExchangeTest, LargeAnswersAreCutInTheErrorOrRefused) {
  const std::string large(65536, 'x');
  answer_ = [&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(large, "text/plain");
  };
  auto failed = exchange();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "Error calling bootstrap endpoint. HTTP status code: 500, Response: " +
                                       std::string(kRefusedAnswerExcerptBytes, 'x') +
                                       "...[cut: 65536 bytes]");

  // One byte over the limit is the smallest answer that must be refused. The handler leaves the
  // status alone, so the size is the only cause of the error.
  const std::string huge(kMaxBootstrapAnswerBytes + 1, 'x');
  answer_ = [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(huge, "application/json");
  };
  failed = exchange();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "read bootstrap response: answer of " + std::to_string(huge.size()) +
                                       " bytes is larger than the limit of " +
                                       std::to_string(kMaxBootstrapAnswerBytes));
}

// The token travels in two headers: a redirect is an answer, never followed.
TEST_F(BootstrapExchangeTest, ARedirectIsNotFollowed) {
  // Its certificate comes from the CA the client trusts. A count of zero requests below therefore
  // means that the redirect was not followed, and not that the TLS handshake failed.
  HttpsServer elsewhere(ca_.Issue("elsewhere"));
  elsewhere.Raw().Post("/steal", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  elsewhere.Start();
  answer_ = [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere.Url("/steal"), 302);
  };
  auto failed = exchange();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text().rfind("Error calling bootstrap endpoint. HTTP status code: 302", 0), 0u)
      << failed.error().Text();
  EXPECT_EQ(elsewhere.Requests(), 0);
}

// Each answer gets one step further than the one before: text that is no JSON, an envelope sealed
// with a key the client does not have, and at last a record that opens but has a number where
// client_id needs text.
TEST_F(BootstrapExchangeTest, UnreadableAnswersNameTheirStep) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"not json", "unmarshal bootstrap response: "},
      {R"({"ciphertext_payload":")" + *(*crypto::NewSecurer())->Encrypt("{}") + R"("})",
       "decrypt bootstrap response: "},
  };
  for (const auto& [body, prefix] : cases) {
    answer_ = [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    };
    auto failed = exchange();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Text().rfind(prefix, 0), 0u) << failed.error().Text();
  }
  // Sealed with the key of this very request, so decryption succeeds and the 7 is what fails.
  answer_ = [](const httplib::Request& req, httplib::Response& res) {
    auto securer =
        crypto::NewSecurerFromKey(nlohmann::json::parse(req.body)["shared_key"].get<std::string>());
    res.set_content(model::EncodeEncryptedPayload({.cipherText = *(*securer)->Encrypt(R"({"client_id":7})")}),
                    "application/json");
  };
  auto failed = exchange();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text().rfind("unmarshal connection info: ", 0), 0u) << failed.error().Text();

  // Through Bootstrap the same failure carries the outer prefix and no MQTT client is made.
  auto viaBootstrap = bootstrapper_.Bootstrap(util::Context::Background());
  // answer_ still holds the last bad record, so this call fails at the same step as the exchange
  // above.
  ASSERT_FALSE(viaBootstrap.has_value());
  EXPECT_EQ(viaBootstrap.error().Text().rfind("bootstrap: unmarshal connection info: ", 0), 0u);
  EXPECT_TRUE(logs_.Find("Retrieving MQTT connection information"));
}

}  // namespace
}  // namespace halvern::connection
