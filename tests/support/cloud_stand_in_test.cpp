/*
 * Checks the cloud test double end to end by acting as the broker towards it. A bootstrap over
 * HTTPS hands the service a fresh shared key, and the answer, sealed with that key, carries what
 * an MQTT client needs: client id, topics, credentials and a second key for credential values
 * alone. Two helpers do the bootstrap and open its answer; each test builds its own CloudStandIn
 * in its own TempDir, so no state passes between tests. The tests cover the proper answer, a
 * script of faulty ones, messages in both directions across a broker restart, and load from
 * several threads.
 */
#include "support/cloud_stand_in.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "crypto/securer.h"
#include "httpclient/client.h"
#include "httpclient/tls_config.h"
#include "model/connection_info.h"
#include "model/encrypted_payload.h"
#include "model/request_json.h"
#include "mqtt/create_client.h"
#include "support/custom_authorizer.h"
#include "support/temp_dir.h"

namespace halvern::testing {
namespace {

using namespace std::chrono_literals;

// A bootstrap as the broker makes it: our HTTP client, a fresh key, both authentication headers.
struct Bootstrapped {
  httpclient::Response http;
  // The service seals its answer, and later the MQTT messages, with this key, so it has to outlive
  // the request that carried it.
  crypto::SecurerPtr key;
};

// When the exchange itself fails, the result holds a default Response, and the caller's check of
// the status code stops the test. A refusal such as 401 is a completed exchange and comes back
// like any other answer. The checks are EXPECT because gtest's ASSERT cannot be used in a function
// that returns a value.
Bootstrapped bootstrapWithOurClient(CloudStandIn& cloud, const std::string& token) {
  auto key = crypto::NewSecurer();
  EXPECT_TRUE(key);
  model::BootstrapRequest body{
      .brokerName = "gateway-1", .version = "3.1.0", .configVersion = 2, .sharedKey = (*key)->B64SecretKey()};
  auto client =
      httpclient::Client::WithSettings({.tls = httpclient::CustomTLSConfig(cloud.CAFile().string())});
  auto request = httpclient::NewRequest("POST", cloud.BootstrapURL(), model::EncodeBootstrapRequest(body));
  EXPECT_TRUE(request);
  request->headers = {{"Content-Type", "application/json"},
                      {"Accept", "application/json"},
                      {"Authorization", token},
                      {"X-Halvern-Broker-Auth", token}};
  auto response = client.Do(*request);
  EXPECT_TRUE(response) << response.error().Text();
  return {response ? *response : httpclient::Response{}, *key};
}

// Undoes the layers from the outside in: the JSON envelope, the ciphertext under the shared key,
// then the JSON connection info. It needs a sealed body, so the tests pass it only answers they
// expect to be successful.
model::ConnectionInfo open(const Bootstrapped& b) {
  auto envelope = model::DecodeEncryptedPayload(b.http.body);
  EXPECT_TRUE(envelope) << b.http.body;
  auto plaintext = b.key->Decrypt(envelope->cipherText);
  EXPECT_TRUE(plaintext) << plaintext.error().Text();
  auto info = model::DecodeConnectionInfo(*plaintext);
  EXPECT_TRUE(info);
  return *info;
}

TEST(CloudStandInTest, BootstrapThroughOurHttpClientOpensWithTheSharedKey) {
  // Declared before the cloud that works in it, so that it is destroyed after it. The other tests
  // keep the same order.
  TempDir dir;
  CloudStandIn cloud(dir.Path());
  // Set before the bootstrap because the answer carries both numbers: 600 comes back as
  // mqttDisconnectSeconds and 120 as clientRotateOverlapSeconds.
  cloud.Endpoint().SetTiming(600, 120);
  EXPECT_EQ(cloud.BootstrapURL(),
            "https://acme.localhost:" + std::to_string(cloud.BootstrapPort()) + "/api/broker/bootstrap");

  auto b = bootstrapWithOurClient(cloud, cloud.Token());
  ASSERT_EQ(b.http.statusCode, 200) << b.http.body;
  const auto info = open(b);
  const auto issued = cloud.Client(0);
  EXPECT_EQ(info.mqttEndpoint, "127.0.0.1:" + std::to_string(cloud.Broker().Port()));
  EXPECT_EQ(info.clientID, issued.info.clientID);
  EXPECT_EQ(info.requestTopic, "halvern/acme/" + info.clientID + "/requests");
  EXPECT_EQ(info.respondTopic, "halvern/acme/" + info.clientID + "/responses");
  EXPECT_EQ(info.mqttDisconnectSeconds, 600);
  EXPECT_EQ(info.clientRotateOverlapSeconds, 120);
  EXPECT_EQ(issued.messageSecurer->B64SecretKey(), b.key->B64SecretKey());
  // The credential key is fresh, 32 bytes, and the one the service keeps for this client.
  ASSERT_TRUE(crypto::NewSecurerFromKey(info.payloadPlaintextKey));
  EXPECT_EQ(info.payloadPlaintextKey, issued.credentialSecurer->B64SecretKey());
  EXPECT_FALSE(info.mqttCredentials.password.empty());

  const auto records = cloud.Endpoint().BootstrapRecords();
  ASSERT_EQ(records.size(), 1u);
  // The client sent this header as X-Halvern-Broker-Auth; the record has to give it up under the
  // lower-case name as well.
  EXPECT_EQ(records[0].Header("x-halvern-broker-auth"), cloud.Token());
  EXPECT_EQ(records[0].Header("Authorization"), cloud.Token());
  ASSERT_TRUE(records[0].request);
  EXPECT_EQ(records[0].request->brokerName, "gateway-1");
  // The index of the client this request was given, the same number that cloud.Client() takes.
  EXPECT_EQ(records[0].issued, 0);

  // A second bootstrap is another client with other keys; a wrong token gets none.
  auto second = bootstrapWithOurClient(cloud, cloud.Token());
  EXPECT_NE(open(second).clientID, info.clientID);
  EXPECT_NE(cloud.Client(1).info.payloadPlaintextKey, info.payloadPlaintextKey);
  EXPECT_EQ(bootstrapWithOurClient(cloud, "someone-else").http.statusCode, 401);
  // Three bootstraps were sent and two clients exist, so the refused one left no entry.
  EXPECT_EQ(cloud.Endpoint().Issued().size(), 2u);
}

// The scripted answers, seen by a client that follows nothing and knows nothing of the broker.
TEST(CloudStandInTest, ScriptedAnswersPlayAFaultyServiceInOrder) {
  TempDir dir;
  CloudStandIn cloud(dir.Path());
  auto& endpoint = cloud.Endpoint();
  auto key = crypto::NewSecurer();
  ASSERT_TRUE(key);
  const auto body = model::EncodeBootstrapRequest({.sharedKey = (*key)->B64SecretKey()});
  // Each call makes a new client and so a new connection, which keeps a timed-out exchange from
  // affecting the next. The read time-out of one second must stay below the stall duration of
  // three, or the stalled posts would get an answer. Redirects are not followed, so that the 302
  // itself can be seen.
  auto post = [&]() {
    httplib::SSLClient client("127.0.0.1", cloud.BootstrapPort());
    client.set_ca_cert_path(cloud.CAFile().c_str());
    client.enable_server_certificate_verification(true);
    client.set_read_timeout(1, 0);
    client.set_follow_location(false);
    return client.Post(
        BootstrapEndpoint::kPath,
        httplib::Headers{{"Authorization", cloud.Token()}, {"X-Halvern-Broker-Auth", cloud.Token()}}, body,
        "application/json");
  };
  // Returns the result of Decrypt instead of checking it, because one scripted answer is meant to
  // fail right there.
  auto openBody = [&](const std::string& text) {
    auto envelope = model::DecodeEncryptedPayload(text);
    EXPECT_TRUE(envelope);
    return (*key)->Decrypt(envelope->cipherText);
  };

  // The script is a queue, and each post takes one entry from its front. StallNext(2) counts for
  // two, so these calls make 2 + 6 = 8 scripted answers and the ninth post is the first to get a
  // proper one. Adding or moving an entry means changing the posts below and the list of statuses.
  endpoint.SetStallDuration(3s);
  endpoint.StallNext(2);
  endpoint.AnswerNext(201, "created");
  endpoint.AnswerNext(204, "");
  endpoint.AnswerNext(500, "bad");
  endpoint.RedirectNext();
  endpoint.SealNextWithWrongKey();
  endpoint.SealNext("not a connection");

  EXPECT_FALSE(post());  // read time-out
  EXPECT_FALSE(post());
  auto created = post();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201);
  EXPECT_EQ(created->body, "created");
  EXPECT_EQ(post()->status, 204);
  auto failed = post();
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "bad");
  auto redirected = post();
  EXPECT_EQ(redirected->status, 302);
  EXPECT_EQ(redirected->get_header_value("Location"),
            endpoint.URLFor(BootstrapEndpoint::kRedirectTargetPath));
  auto wrongKey = post();
  EXPECT_EQ(wrongKey->status, 200);
  // The envelope still parses and the status is 200; only decryption shows that the answer is bad.
  EXPECT_FALSE(openBody(wrongKey->body));
  auto sealed = post();
  // Here the key is right, so decryption succeeds, but the plaintext is no connection info.
  EXPECT_EQ(openBody(sealed->body).value_or(""), "not a connection");
  // The script is used up: a proper answer, and the first client handed out.
  auto proper = post();
  ASSERT_EQ(proper->status, 200);
  auto info = model::DecodeConnectionInfo(openBody(proper->body).value_or(""));
  ASSERT_TRUE(info);
  // Client(0) belongs to the ninth post, which shows that none of the eight scripted answers used
  // up a client.
  EXPECT_EQ(info->clientID, cloud.Client(0).info.clientID);
  EXPECT_EQ(endpoint.Issued().size(), 1u);

  std::vector<int> statuses;
  for (const auto& r : endpoint.BootstrapRecords()) statuses.push_back(r.status);
  // A stalled request is recorded with status 0, since no answer went out for it. The last three
  // are the wrong key, the odd plaintext and the proper answer, which the status alone cannot tell
  // apart.
  EXPECT_EQ(statuses, (std::vector<int>{0, 0, 201, 204, 500, 302, 200, 200, 200}));

  // Down: refused at once, stalls end; up again on the same port and address.
  const auto url = endpoint.URL();
  endpoint.Stop();
  EXPECT_FALSE(post());
  endpoint.Start();
  EXPECT_EQ(endpoint.URL(), url);
  EXPECT_EQ(post()->status, 200);
}

// The service side is paho, not our library: a sealed request reaches our client with its expiry,
// and a response of ours is opened by the service, credential included.
TEST(CloudStandInTest, RequestsAndResponsesCrossBetweenPahoAndOurClient) {
  TempDir dir;
  CloudStandIn cloud(dir.Path());
  auto b = bootstrapWithOurClient(cloud, cloud.Token());
  ASSERT_EQ(b.http.statusCode, 200);
  const auto info = open(b);

  mqtt::BootstrapperSettings settings;
  // The same CA file vouches for the MQTT broker and for the HTTPS endpoint.
  settings.tlsConfig = httpclient::CustomTLSConfig(cloud.CAFile().string());
  auto client = mqtt::CreateMQTTClient(settings, util::Context::Background().WithTimeout(20s), info);
  ASSERT_TRUE(client) << client.error().Text();
  const auto issued = cloud.Client(0);
  EXPECT_TRUE(cloud.CheckAuthorizer(issued)) << cloud.Broker().Log();
  // The check is not a formality: a token changed in one place no longer verifies.
  const auto usernames = LoggedUsernames(cloud.Broker().Log(), issued.info.clientID);
  // One connection so far means one logged user name; a second would mean the client had to
  // connect again.
  ASSERT_EQ(usernames.size(), 1u);
  auto tampered = usernames[0];
  // The 6 is the length of "token=", so this is the place of the first character of the value.
  const auto at = tampered.find("token=") + 6;
  // An 'A' becomes 'B' and anything else becomes 'A', so the text differs whatever the token
  // begins with.
  tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(CheckCustomAuthUsername(tampered, issued.info));

  std::mutex mu;
  std::vector<mqtt5::Publish> received;
  std::promise<void> two;
  auto remove = (*client)->AddOnPublishReceived([&](const mqtt5::Publish& p) -> util::Result<bool> {
    std::lock_guard lock(mu);
    received.push_back(p);
    // Compared with == and not >=, because a second set_value on the same promise throws, and a
    // third message would cause one.
    if (received.size() == 2) two.set_value();
    return true;
  });

  model::Request request;
  request.messageID = "m-1";
  request.permission = model::PermissionRequest{.name = "admin", .resourceType = "aws", .action = "CHECKOUT"};
  // The value is sealed with the credential key here, and the request around it is sealed again
  // with the message key on sending. The receiving side below has to undo both.
  request.encryptedEnvironment = {{"SECRET", cloud.SealEnvironmentValue(issued, "hunter2")}};
  ASSERT_TRUE(cloud.SendRequest(0, model::EncodeRequest(request), 45));
  // Sent as it is, without sealing and without an expiry, to show that the client passes on a
  // payload it could not decode.
  ASSERT_TRUE(cloud.PublishRaw(info.requestTopic, "not json", std::nullopt));
  ASSERT_EQ(two.get_future().wait_for(20s), std::future_status::ready);
  // The handler refers to mu, received and two, which are destroyed before the client because they
  // were declared after it.
  remove();

  {
    std::lock_guard lock(mu);
    EXPECT_EQ(received[0].qos, mqtt5::QoS::AtLeastOnce);
    EXPECT_EQ(received[0].properties.messageExpiryInterval, 45u);
    auto envelope = model::DecodeEncryptedPayload(received[0].payload);
    ASSERT_TRUE(envelope);
    auto plaintext = b.key->Decrypt(envelope->cipherText);
    ASSERT_TRUE(plaintext);
    auto decoded = model::DecodeRequest(*plaintext);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->messageID, "m-1");
    auto credentialKey = crypto::NewSecurerFromKey(info.payloadPlaintextKey);
    // The outer layer opened with the bootstrap key; this inner one opens only with the key that
    // came inside the connection info.
    EXPECT_EQ((*credentialKey)->Decrypt(decoded->encryptedEnvironment.at("SECRET")).value_or(""), "hunter2");
    EXPECT_EQ(received[1].payload, "not json");
    EXPECT_FALSE(received[1].properties.messageExpiryInterval);
  }

  auto credentialKey = crypto::NewSecurerFromKey(info.payloadPlaintextKey);
  ASSERT_TRUE(credentialKey);
  // Builds a response as the broker would: the credential is encrypted with the credential key,
  // then the whole encoded response with the shared key. The result is that of Publish, so callers
  // can try again on failure.
  auto publishResponse = [&](const std::string& id, const std::string& credential) {
    model::Response response{.messageID = id,
                             .clientID = info.clientID,
                             .action = "CHECKOUT",
                             .status = model::Status::Success,
                             .credential = *(*credentialKey)->Encrypt(credential)};
    mqtt5::Publish publish;
    publish.qos = mqtt5::QoS::AtLeastOnce;
    publish.topic = info.respondTopic;
    publish.payload =
        model::EncodeEncryptedPayload({.cipherText = *b.key->Encrypt(model::EncodeResponse(response))});
    return (*client)->Publish(util::Context::Background().WithTimeout(20s), publish);
  };
  // The trailing newline is deliberate test data: the credential must arrive byte for byte, not
  // trimmed.
  ASSERT_TRUE(publishResponse("m-1", "s3cret\n"));
  auto opened = cloud.WaitResponse("m-1");
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->clientID, info.clientID);
  EXPECT_EQ(opened->credential, "s3cret\n");
  EXPECT_EQ(opened->response.status, model::Status::Success);
  EXPECT_EQ(opened->message.qos, 1);
  EXPECT_FALSE(opened->message.retain);
  // Our client is expected to add no MQTT 5 properties to a response; the dump names those it did
  // add.
  EXPECT_TRUE(opened->message.properties.empty()) << opened->message.properties.dump();

  // Across a mosquitto restart both sides come back, and nothing addressed to the service is lost.
  cloud.RestartBroker();
  const auto until = std::chrono::steady_clock::now() + 20s;
  // Publishing can fail until the client has connected again. The deadline is looked at only
  // between attempts, and one attempt may itself take up to 20 seconds.
  while (!publishResponse("m-2", "again") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  auto after = cloud.WaitResponse("m-2");
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->credential, "again");
  // One m-1 from before the restart and one m-2 after it: the restart keeps the earlier record,
  // and a doubled delivery would show here.
  EXPECT_EQ(cloud.Responses().size(), 2u);
  EXPECT_TRUE((*client)->Disconnect(util::Context::Background()));
}

// Publishes from several threads at once, acknowledgements coming in while new ones go out: the
// service's client neither stalls nor loses one.
TEST(CloudStandInTest, ConcurrentPublishesAreAllAcknowledged) {
  TempDir dir;
  CloudStandIn cloud(dir.Path());
  constexpr int kThreads = 8;
  constexpr int kEach = 250;
  std::atomic<int> acknowledged = 0;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The threads share one cloud and one counter by reference, so they must be joined before
    // either goes out of scope.
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // A stalled client fails every later publish too; one failure is enough to know.
        if (!cloud.PublishRaw("halvern/acme/load/requests", "payload", 60)) return;
        ++acknowledged;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 250 publishes each make 2000. A thread that gave up early leaves the sum short,
  // which is how its failure shows.
  EXPECT_EQ(acknowledged, kThreads * kEach);
}

}  // namespace
}  // namespace halvern::testing
