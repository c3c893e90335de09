// Messages through the pipeline to responses on a real mosquitto, with real scripts.
#include "pipeline/message_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "crypto/securer.h"
#include "executor/command_executor.h"
#include "executor/default_action_executor.h"
#include "offline_client.h"
#include "pipeline_fixture.h"
#include "support/log_capture.h"
#include "support/script_by_name.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace halvern::pipeline {
namespace {

using halvern::testing::LogCapture;
using halvern::testing::TempDir;
using halvern::testing::WriteFile;
using testing::MqttPeer;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

class MessageHandlerTest : public ::testing::Test {
 protected:
  MessageHandlerTest() {
    executor::RequestExecutor::CommandRetrieverMap retrievers{
        {std::string(model::kCategoryPermission),
         std::make_shared<halvern::testing::ScriptByName>(scripts.path())}};
    executor::RequestExecutor::ActionExecutorMap actions{
        {std::string(model::kActionCheckout), std::make_shared<executor::DefaultActionExecutor>(commands)}};
    handler = std::make_unique<MessageHandler>(
        std::make_shared<executor::RequestExecutor>(retrievers, actions), inUse, tracker, publisher,
        [this](const std::string& url, const std::string& text) {
          std::lock_guard lock(mu);
          errorLogs.emplace_back(url, text);
          return true;
        });
    client = peer.Connect("c1");
    Serve(client);
  }
  ~MessageHandlerTest() override {
    publisher.Close();
    handler.reset();
  }

  void Serve(const mqtt::BrokerClientPtr& c) {
    inUse.Add(c->Serial);
    publisher.AddContext(c);
  }
  void Script(const std::string& name, const std::string& body) {
    WriteFile(scripts / (name + ".sh"), "#!/bin/sh\n" + body + "\n", 0755);
  }
  // A checkout of the named script; extra JSON members are appended to the request.
  static std::string Checkout(const std::string& id, const std::string& script,
                              const std::string& permissionExtra = "", const std::string& extra = "") {
    return R"({"messageId":")" + id + R"(","category":"permission","permission":{"name":")" + script +
           R"(","action":"CHECKOUT")" + permissionExtra + "}" + extra + "}";
  }
  void Send(const std::string& requestJson, std::int64_t lifetime = 120) {
    handler->HandleMessage(client->Serial, MqttPeer::Seal(*client, requestJson), lifetime);
  }
  std::optional<testing::Received> Answer() { return peer.Next(); }

  MqttPeer peer;
  TempDir scripts;
  executor::CommandExecutor commands;
  InUseManager inUse;
  RequestTracker tracker;
  Publisher publisher;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> errorLogs;
  std::unique_ptr<MessageHandler> handler;
  mqtt::BrokerClientPtr client;
  LogCapture logs;
};

TEST_F(MessageHandlerTest, ACheckoutAnswersWithTheScriptOutputAndDecryptedVariables) {
  Script("checkout", R"(printf 'pw-%s-%s\n' "$SECRET" "$PLAIN")");
  const std::string sealedSecret = *client->CredentialSecurer->Encrypt("xyz");
  Send(Checkout("m-1", "checkout", R"(,"timeout":10)",
                R"(,"environment":{"PLAIN":")" + util::Base64Encode("abc") +
                    R"("},"encrypted_environment":{"SECRET":")" + sealedSecret +
                    R"(","BROKEN":"bm90LXNlYWxlZA=="})"));
  auto answer = Answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->response.Status, model::Status::Success);
  EXPECT_EQ(answer->response.MessageID, "m-1");
  EXPECT_EQ(answer->response.Action, "CHECKOUT");
  EXPECT_EQ(answer->credential, "pw-xyz-abc\n") << "exactly as printed, line break included";
  auto warning = logs.Find("Unable to decrypt environment variable");
  ASSERT_TRUE(warning);
  EXPECT_EQ(LogCapture::Attr(*warning, "key"), "BROKEN");
  ASSERT_TRUE(eventually([&] { return logs.Find("broker response").has_value(); }));
  EXPECT_EQ(tracker.Size(), 0u) << "the record is gone once the response is out";
}

TEST_F(MessageHandlerTest, OutputTooLargeForACredentialIsRefusedWithItsWholeSize) {
  Script("flood", "head -c 5000000 /dev/zero");
  Send(Checkout("m-flood", "flood", R"(,"timeout":10)"));
  auto answer = Answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->response.Status, model::Status::SuccessWithError);
  EXPECT_EQ(answer->response.ErrorReason, model::ErrorReason::Credential);
  EXPECT_EQ(answer->response.ErrorDetail,
            "Command executed successfully, but resulting credential (size: " +
                std::to_string(crypto::SealedSize(5000000)) +
                " bytes) exceeds the max allowable credential size: " +
                std::to_string(client->ConnectionInfo.MaxCredentialSizeKB * 1024) + " bytes");
}

TEST_F(MessageHandlerTest, ManyBadVariablesGiveOneWarningEachWithTheirCount) {
  Script("checkout", "echo ok");
  std::string plain, sealed;
  for (int i = 0; i < 5000; ++i) {
    const std::string sep = i == 0 ? "" : ",";
    plain += sep + R"("P)" + std::to_string(i) + R"(":"not base64!")";
    sealed += sep + R"("S)" + std::to_string(i) + R"(":"bm90LXNlYWxlZA==")";
  }
  Send(Checkout("m-bad-vars", "checkout", R"(,"timeout":10)",
                R"(,"environment":{)" + plain + R"(},"encrypted_environment":{)" + sealed + "}"));
  auto answer = Answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->response.Status, model::Status::Success);
  for (const std::string message :
       {"Unable to decrypt environment variable", "unable to base64 decode environment variable"}) {
    int records = 0;
    for (const auto& r : logs.Records()) records += r.message == message ? 1 : 0;
    EXPECT_EQ(records, 1) << message;
    auto record = logs.Find(message);
    ASSERT_TRUE(record) << message;
    EXPECT_EQ(LogCapture::Attr(*record, "count"), "5000");
    EXPECT_THAT(LogCapture::Attr(*record, "key"), ::testing::EndsWith(" and 4990 more"));
  }
}

TEST_F(MessageHandlerTest, AFailedScriptReportsItsErrorTextCutAndSendsAllOfItToTheErrorLog) {
  Script("noisy", R"(head -c 1000 /dev/zero | tr '\0' 'e' >&2; echo out; exit 1)");
  Script("quiet", R"(echo only-stdout; exit 3)");
  const std::string url = "https://logs.example/put/m-2?X-Amz-Signature=deadbeef";
  Send(Checkout("m-2", "noisy", R"(,"timeout":10)", R"(,"errorLogUrl":")" + url + R"(")"));
  auto answer = Answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->response.Status, model::Status::Fail);
  EXPECT_EQ(answer->response.ErrorReason, model::ErrorReason::CommandExecution);
  EXPECT_EQ(answer->response.ErrorDetail, std::string(300, 'e'));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(errorLogs.size(), 1u);
    EXPECT_EQ(errorLogs[0].first, url) << "the request's own address is used unchanged";
    EXPECT_EQ(errorLogs[0].second, std::string(1000, 'e'));
  }
  auto sent = logs.Find("Standard error output sent");
  ASSERT_TRUE(sent);
  EXPECT_EQ(LogCapture::Attr(*sent, "url"), "https://logs.example/put/m-2?REDACTED");

  Send(Checkout("m-3", "quiet", R"(,"timeout":10)"));
  answer = Answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->response.ErrorDetail, "only-stdout\n");
  // Standard output may be a credential: the record tells where the detail came from, not what it says.
  auto detailLogged = [&](const std::string& id) -> std::string {
    for (const auto& r : logs.Records()) {
      if (r.message != "broker response") continue;
      std::string detail, messageID;
      for (const auto& a : std::get<logging::Group>(r.attrs.at(0).value)) {
        if (a.key == "errorDetail") detail = std::get<std::string>(a.value);
        if (a.key == "messageId") messageID = std::get<std::string>(a.value);
      }
      if (messageID == id) return detail;
    }
    return "<no record>";
  };
  ASSERT_TRUE(eventually([&] { return detailLogged("m-3") != "<no record>"; }));
  EXPECT_EQ(detailLogged("m-3"), "<standard output, 12 bytes>");
  EXPECT_EQ(detailLogged("m-2"), std::string(300, 'e')) << "standard error is logged as it is";
}

TEST_F(MessageHandlerTest, ARequestThatCannotFinishBeforeItExpiresIsNotRun) {
  Script("ok", "echo ran");
  struct Case {
    std::string timeout;  // permission member, or empty
    std::int64_t lifetime;
    bool runs;
    std::string detail;
  };
  const std::vector<Case> cases{
      {R"(,"timeout":30)", 31, false,
       "Requested action not executed because request expires in 31 seconds, but the action is expected to "
       "take "
       "30 seconds to complete."},
      {R"(,"timeout":30)", 32, true, ""},
      {"", 60, false,
       "Requested action not executed because request expires in 60 seconds, but the action is expected to "
       "take "
       "60 seconds to complete."},
      {"", 62, true, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "exp-" + std::to_string(++n);
    Send(Checkout(id, "ok", c.timeout), c.lifetime);
    auto answer = Answer();
    ASSERT_TRUE(answer) << id;
    EXPECT_EQ(answer->response.MessageID, id);
    if (c.runs) {
      EXPECT_EQ(answer->response.Status, model::Status::Success) << id;
      EXPECT_EQ(answer->credential, "ran\n") << id;
    } else {
      EXPECT_EQ(answer->response.Status, model::Status::Fail) << id;
      EXPECT_EQ(answer->response.ErrorReason, model::ErrorReason::MessageExpired) << id;
      EXPECT_EQ(answer->response.ErrorDetail, c.detail) << id;
    }
  }
  // An upload is never refused for expiry (here it then fails for want of an upload executor).
  Send(R"({"messageId":"up-1","category":"upload","upload":{"action":"UPLOAD","filename":"x"}})", 3);
  auto upload = Answer();
  ASSERT_TRUE(upload);
  EXPECT_NE(upload->response.ErrorReason, model::ErrorReason::MessageExpired);
}

TEST_F(MessageHandlerTest, BadInputIsAnsweredWhenItsIdentifierIsReadableAndLoggedOtherwise) {
  // A value of the wrong type: answered through the substitute request.
  Send(R"({"messageId":"bad-1","permission":{"name":"ok","timeout":"soon"}})");
  auto answer = Answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->response.MessageID, "bad-1");
  EXPECT_EQ(answer->response.Status, model::Status::Fail);

  // An unknown category reaches the catch-all.
  Send(R"({"messageId":"bad-2","category":"frobnicate"})");
  answer = Answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->response.ErrorReason, model::ErrorReason::CommandExecution);
  EXPECT_EQ(answer->response.ErrorDetail.rfind("Unexpected command execution failure: ", 0), 0u)
      << answer->response.ErrorDetail;

  // Nothing to answer under: one error record each, no response.
  const auto otherKey = *crypto::NewSecurer();
  const std::vector<std::pair<std::string, std::string>> unanswerable{
      {"not json", "unmarshal encrypted payload: "},
      {"[1,2]", "unmarshal encrypted payload: "},
      {R"({"ciphertext_payload":42})", "unmarshal encrypted payload: "},
      {R"({"ciphertext_payload":")" + *otherKey->Encrypt(Checkout("k", "ok")) + R"("})", "decrypt payload: "},
      {MqttPeer::Seal(*client, R"({"permission":{"timeout":"soon"}})"), "unmarshal request: "},
      {MqttPeer::Seal(*client, "plain text"), "unmarshal request: "},
      {MqttPeer::Seal(*client, std::string(1 << 20, '{')), "unmarshal request: "},
  };
  for (const auto& [payload, prefix] : unanswerable) {
    handler->HandleMessage(client->Serial, payload, 120);
  }
  ASSERT_TRUE(eventually([&] { return handler->Pending() == 0; }));
  std::vector<std::string> errors;
  for (const auto& r : logs.Records()) {
    if (r.message == "Error retrieving broker request") errors.push_back(LogCapture::Attr(r, "error"));
  }
  ASSERT_EQ(errors.size(), unanswerable.size());
  for (const auto& [payload, prefix] : unanswerable) {
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }),
              std::count_if(unanswerable.begin(), unanswerable.end(),
                            [&](const auto& u) { return u.second == prefix; }))
        << prefix;
  }
  EXPECT_FALSE(peer.Next(1s)) << "nothing is answered without an identifier";
}

TEST_F(MessageHandlerTest, MessagesOfClientsOutOfServiceOrUnknownAreDropped) {
  Script("ok", "echo ran");
  inUse.Remove(client->Serial);
  Send(Checkout("gone-1", "ok"));
  ASSERT_TRUE(eventually([&] {
    return logs.Find("Broker shutting down. Ignoring broker request after shutdown started").has_value();
  }));

  inUse.Add(client->Serial);
  publisher.RemoveContext(client->Serial);
  Send(Checkout("gone-2", "ok"));
  ASSERT_TRUE(eventually(
      [&] { return logs.Find("No client context found for sender; cannot decrypt request").has_value(); }));
  EXPECT_EQ(
      LogCapture::Attr(*logs.Find("No client context found for sender; cannot decrypt request"), "sender"),
      std::to_string(client->Serial));
  EXPECT_FALSE(peer.Next(1s));
  EXPECT_EQ(inUse.GetCount(client->Serial), 0);
}

// While the first request's response waits for a live client, a repeat of it is not run again.
TEST_F(MessageHandlerTest, ARepeatOfAnExecutedRequestIsIgnored) {
  Script("count", "echo x >> '" + (scripts / "runs").string() + "'; echo done");
  publisher.RemoveContext(client->Serial);
  auto offline = testing::OfflineClient("c9");
  Serve(offline);
  const std::string sealed = MqttPeer::Seal(*offline, Checkout("dup-1", "count", R"(,"timeout":5)"));
  handler->HandleMessage(offline->Serial, sealed, 120);
  ASSERT_TRUE(eventually([&] {
    return logs.Find("No active MQTT client; waiting for reconnection before publishing").has_value();
  }));
  handler->HandleMessage(offline->Serial, sealed, 120);
  ASSERT_TRUE(eventually([&] { return logs.Find("Ignore duplicate processed request").has_value(); }));
  EXPECT_EQ(LogCapture::Attr(*logs.Find("Ignore duplicate processed request"), "messageID"), "dup-1");

  publisher.AddContext(client);  // a live client arrives: the waiting response goes out on it
  auto answer = Answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->response.MessageID, "dup-1");
  EXPECT_EQ(answer->response.ClientID, "c1");
  EXPECT_EQ(halvern::testing::ReadFile(scripts / "runs"), "x\n");
  EXPECT_FALSE(peer.Next(1s));
}

TEST_F(MessageHandlerTest, TenRunAtOnceAndTheRestQueueWithoutThreads) {
  Script("hold",
         R"(touch "$DIR/running-$ID"; while [ ! -e "$DIR/release-$ID" ]; do sleep 0.05; done; echo "$ID")");
  auto request = [&](int i) {
    return Checkout("hold-" + std::to_string(i), "hold", R"(,"timeout":30)",
                    R"(,"environment":{"DIR":")" + util::Base64Encode(scripts.path().string()) +
                        R"(","ID":")" + util::Base64Encode(std::to_string(i)) + R"("})");
  };
  auto running = [&](int i) { return std::filesystem::exists(scripts / ("running-" + std::to_string(i))); };
  const int threadsBefore = threadCount();
  for (int i = 1; i <= 11; ++i) Send(request(i));
  ASSERT_TRUE(eventually([&] {
    for (int i = 1; i <= 10; ++i)
      if (!running(i)) return false;
    return true;
  }));
  // A flood waits as queue entries, not as threads.
  const std::string filler = MqttPeer::Seal(*client, Checkout("fill", "missing"));
  for (int i = 0; i < 1000; ++i) handler->HandleMessage(0, filler, 120);
  EXPECT_EQ(threadCount(), threadsBefore);
  EXPECT_FALSE(running(11)) << "the eleventh waits for a slot";
  EXPECT_EQ(handler->Pending(), 1011u);

  WriteFile(scripts / "release-1", "");
  ASSERT_TRUE(eventually([&] { return running(11); }));
  for (int i = 2; i <= 11; ++i) WriteFile(scripts / ("release-" + std::to_string(i)), "");
  std::set<std::string> answered;
  for (int i = 1; i <= 11; ++i) {
    auto answer = Answer();
    ASSERT_TRUE(answer);
    answered.insert(answer->response.MessageID);
  }
  EXPECT_EQ(answered.size(), 11u);
  EXPECT_EQ(answered.count("hold-1"), 1u);
  EXPECT_TRUE(handler->WaitIdle(util::Context::Background().WithTimeout(20s)));
}

}  // namespace
}  // namespace halvern::pipeline
