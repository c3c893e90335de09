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
#include "util/fake_clock.h"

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
    requestExecutor = std::make_shared<executor::RequestExecutor>(retrievers, actions);
    Rebuild({});
    client = peer.Connect("c1");
    Serve(client);
  }
  void Rebuild(HandlerLimits limits) {
    handler.reset();
    handler = std::make_unique<MessageHandler>(
        requestExecutor, inUse, tracker, publisher,
        [this](const std::string& url, const std::string& text) {
          std::lock_guard lock(mu);
          errorLogs.emplace_back(url, text);
          return true;
        },
        clock, limits);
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

  // A checkout of the "tally" script under an identifier: it counts its runs in runs-<id> and, with
  // hold, waits for release-<id> after touching running-<id>.
  std::string Tally(const std::string& id, bool hold = false, const std::string& extraPermission = "") {
    Script("tally", R"(echo x >> "$DIR/runs-$ID"; if [ -n "$HOLD" ]; then touch "$DIR/running-$ID"; )"
                    R"(while [ ! -e "$DIR/release-$ID" ]; do sleep 0.05; done; fi; echo "$ID")");
    std::string env = R"("DIR":")" + util::Base64Encode(scripts.path().string()) + R"(","ID":")" +
                      util::Base64Encode(id) + R"(")";
    if (hold) env += R"(,"HOLD":")" + util::Base64Encode("1") + R"(")";
    return Checkout(id, "tally", R"(,"timeout":5)" + extraPermission, R"(,"environment":{)" + env + "}");
  }
  int Runs(const std::string& id) {
    std::ifstream in(scripts / ("runs-" + id));
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  }
  bool Running(const std::string& id) {
    return eventually([&] { return std::filesystem::exists(scripts / ("running-" + id)); });
  }
  void Release(const std::string& id) { WriteFile(scripts / ("release-" + id), ""); }

  MqttPeer peer;
  TempDir scripts;
  executor::CommandExecutor commands;
  std::shared_ptr<executor::RequestExecutor> requestExecutor;
  // Virtual time, still unless a test moves it: the lifetimes run on it, the scripts do not.
  util::FakeClock clock;
  InUseManager inUse;
  RequestTracker tracker{clock};
  Publisher publisher{clock};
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
  EXPECT_EQ(tracker.Size(), 1u) << "kept for the request's lifetime, to answer a repeat";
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
  constexpr const char* kIgnored =
      "Ignore duplicate request while the first one runs; its answer serves both";
  ASSERT_TRUE(eventually([&] { return logs.Find(kIgnored).has_value(); }));
  EXPECT_EQ(LogCapture::Attr(*logs.Find(kIgnored), "messageID"), "dup-1");

  publisher.AddContext(client);  // a live client arrives: the waiting response goes out on it
  auto answer = Answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->response.MessageID, "dup-1");
  EXPECT_EQ(answer->response.ClientID, "c1");
  EXPECT_EQ(halvern::testing::ReadFile(scripts / "runs"), "x\n");
  EXPECT_FALSE(peer.Next(1s));
}

// Time spent waiting for a slot is gone from the lifetime: the check is made when the slot is
// taken, and a request that expired in the queue is answered, not run, whatever its category.
TEST_F(MessageHandlerTest, TimeWaitingForASlotCountsAgainstTheLifetime) {
  Rebuild({.workers = 1});
  Send(Tally("blocker", true));
  ASSERT_TRUE(Running("blocker"));
  struct Case {
    std::string id;
    std::int64_t lifetime;
    model::ErrorReason reason;
    std::string detail;
  };
  const std::vector<Case> cases{
      {"expired", 15, model::ErrorReason::MessageExpired,
       "Requested action not executed because the request expired after waiting 20 seconds for an execution "
       "slot."},
      {"too-short", 25, model::ErrorReason::MessageExpired,
       "Requested action not executed because request expires in 5 seconds, but the action is expected to "
       "take 5 seconds to complete."},
      {"runs", 30, model::ErrorReason::None, ""},
  };
  for (const auto& c : cases) Send(Tally(c.id), c.lifetime);
  Send(R"({"messageId":"upload","category":"upload","upload":{"action":"UPLOAD","filename":"x"}})", 15);
  clock.Advance(20s);
  Release("blocker");

  ASSERT_TRUE(Answer());  // the blocker's
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto answer = Answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->response.MessageID, c.id);
    EXPECT_EQ(answer->response.ErrorReason, c.reason);
    EXPECT_EQ(answer->response.ErrorDetail, c.detail);
    EXPECT_EQ(Runs(c.id), c.reason == model::ErrorReason::None ? 1 : 0);
  }
  auto upload = Answer();
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->response.ErrorReason, model::ErrorReason::MessageExpired)
      << "an upload too, once expired";
}

// A request queued for a slot holds its client in service and keeps its client's keys: a close
// waits for it, and when the close goes ahead anyway it is answered on a live client.
TEST_F(MessageHandlerTest, AQueuedRequestCountsAgainstItsClientAndOutlivesItsClose) {
  Rebuild({.workers = 1});
  Send(Tally("blocker", true));
  ASSERT_TRUE(Running("blocker"));
  Send(Tally("queued"));
  EXPECT_EQ(inUse.GetCount(client->Serial), 2) << "the queued request counts too";

  auto successor = peer.Connect("c2");
  Serve(successor);
  publisher.RemoveContext(client->Serial);  // the close, once its drain gave up
  inUse.Remove(client->Serial);
  Release("blocker");
  std::set<std::string> answered;
  for (int i = 0; i < 2; ++i) {
    auto answer = Answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->response.ClientID, "c2");
    EXPECT_EQ(answer->response.Status, model::Status::Success);
    answered.insert(answer->response.MessageID);
  }
  EXPECT_EQ(answered, (std::set<std::string>{"blocker", "queued"}));
  EXPECT_EQ(Runs("queued"), 1);
}

// A repeat of a messageId within its lifetime never runs the script again: while the first is
// queued or runs, the first's answer serves both; after the answer the same sealed response goes
// out again; only once the lifetime has passed is it a new request.
TEST_F(MessageHandlerTest, ARepeatNeverRunsTheRequestAgainWithinItsLifetime) {
  Rebuild({.workers = 2});
  auto answers = [&](int n) {
    std::vector<testing::Received> out;
    for (int i = 0; i < n; ++i) {
      auto answer = Answer();
      if (!answer) break;
      out.push_back(*answer);
    }
    EXPECT_FALSE(peer.Next(1s)) << "no further answer";
    return out;
  };

  {
    SCOPED_TRACE("while running");
    Send(Tally("running", true));
    ASSERT_TRUE(Running("running"));
    Send(Tally("running", true));
    ASSERT_TRUE(eventually([&] {
      return logs.Find("Ignore duplicate request while the first one runs; its answer serves both")
          .has_value();
    }));
    Release("running");
    EXPECT_EQ(answers(1).size(), 1u);
    EXPECT_EQ(Runs("running"), 1);
  }
  {
    SCOPED_TRACE("while queued");
    Send(Tally("busy-1", true));
    Send(Tally("busy-2", true));
    ASSERT_TRUE(Running("busy-1"));
    ASSERT_TRUE(Running("busy-2"));
    Send(Tally("queued"));
    Send(Tally("queued"));
    Release("busy-1");  // one worker takes both in turn
    auto got = answers(3);
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](auto& r) { return r.response.MessageID == "queued"; }),
              2);
    EXPECT_EQ(Runs("queued"), 1);
    Release("busy-2");
    EXPECT_EQ(answers(1).size(), 1u);
  }
  {
    SCOPED_TRACE("after the answer");
    Send(Tally("answered"));
    auto first = answers(1);
    Send(Tally("answered"));
    auto again = answers(1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].credential, first[0].credential);
    EXPECT_EQ(Runs("answered"), 1);
    const auto records = logs.Records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
      return r.message == "Duplicate of an answered request; publishing the same response again" &&
             LogCapture::Attr(r, "messageID") == "answered";
    }));
  }
  {
    SCOPED_TRACE("after expiry");
    Send(Tally("expiring"), 20);
    EXPECT_EQ(answers(1).size(), 1u);
    clock.Advance(21s);
    Send(Tally("expiring"), 20);
    EXPECT_EQ(answers(1).size(), 1u);
    EXPECT_EQ(Runs("expiring"), 2) << "a new request under an old identifier";
  }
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
  // The workers started with the work, and a flood waits as queue entries, not as threads.
  const int threadsBusy = threadCount();
  EXPECT_LE(threadsBusy, threadsBefore + 10);
  for (int i = 0; i < 1000; ++i) handler->HandleMessage(client->Serial, "not a request", 120);
  EXPECT_EQ(threadCount(), threadsBusy);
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
