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
#include "support/eventually.h"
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

// Waits here run in real time with a limit of 20 s, apart from the virtual clock_, because
// scripts, threads and the broker do not follow that clock. The result has to be checked: false
// means the condition did not come true in time.
bool eventually(const std::function<bool()>& condition) {
  return halvern::testing::Eventually(condition, 20s);
}

// Reads the kernel's own count for this process from procfs, so it works on Linux. The prefix
// "Threads:" is 8 characters long, so substr(8) leaves the blank and the number, and stoi skips
// the blank: "Threads:\t12" gives 12. If the file cannot be opened or has no such line, the result
// is -1.
int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Each test gets a handler wired to real scripts and a connected client. Requests go straight into
// the handler as sealed payloads, and the answers come back through the broker to peer_. Time is
// split: lifetimes follow clock_, which a test moves by hand, while scripts and polling take real
// time.
class MessageHandlerTest : public ::testing::Test {
 protected:
  // The permission category is looked up by ScriptByName in scripts_, so the "name" of a checkout
  // picks the file that script() wrote. No retriever or action is registered for uploads. The
  // handler is built before the client is put into service, since serve() needs just the two
  // registries.
  MessageHandlerTest() {
    executor::RequestExecutor::CommandRetrieverMap retrievers{
        {std::string(model::kCategoryPermission),
         std::make_shared<halvern::testing::ScriptByName>(scripts_.Path())}};
    executor::RequestExecutor::ActionExecutorMap actions{
        {std::string(model::kActionCheckout), std::make_shared<executor::DefaultActionExecutor>(commands_)}};
    requestExecutor_ = std::make_shared<executor::RequestExecutor>(retrievers, actions);
    rebuild({});
    client_ = peer_.Connect("c1");
    serve(client_);
  }
  // Replaces the handler with one under other limits. The old one is destroyed first, because a
  // plain assignment would construct the new handler while the old one still worked on the same
  // tracker and publisher. inUse_, tracker_ and publisher_ are kept, so clients already served
  // stay in service.
  void rebuild(HandlerLimits limits) {
    handler_.reset();
    handler_ = std::make_unique<MessageHandler>(
        requestExecutor_, inUse_, tracker_, publisher_,
        [this](const std::string& url, const std::string& text) {
          // The handler may call this from a worker while the test thread reads errorLogs_, so
          // both sides take mu_.
          std::lock_guard lock(mu_);
          errorLogs_.emplace_back(url, text);
          return true;
        },
        clock_, limits);
  }
  // The publisher is closed first, because destroying the handler waits for requests under way and
  // one of them may still be waiting in the publisher for a live client. The explicit reset
  // matters too: client_ and logs_ are declared after handler_, so they would otherwise be
  // destroyed while its workers could still use them.
  ~MessageHandlerTest() override {
    publisher_.Close();
    handler_.reset();
  }

  // A client needs both entries. Without the one in inUse_ its messages are dropped as arriving
  // after shutdown, and without the context in publisher_ there are no keys to decrypt them with.
  // Tests that imitate a closing client take the two entries away again one by one.
  void serve(const mqtt::BrokerClientPtr& c) {
    inUse_.Add(c->serial);
    publisher_.AddContext(c);
  }
  // The file gets mode 0755 and a shebang line so that it can be executed directly. Writing the
  // same name again replaces the script, which tally() does on each call with the same text.
  void script(const std::string& name, const std::string& body) {
    WriteFile(scripts_ / (name + ".sh"), "#!/bin/sh\n" + body + "\n", 0755);
  }
  // A checkout of the named script; extra JSON members are appended to the request.
  static std::string checkout(const std::string& id, const std::string& script,
                              const std::string& permissionExtra = "", const std::string& extra = "") {
    // The pieces are joined without escaping, so an extra must be valid JSON that starts with a
    // comma. permissionExtra lands inside the permission object and extra at the top level: id
    // "a", script "b" and a permissionExtra of ,"timeout":5 give
    // {"messageId":"a","category":"permission","permission":{"name":"b","action":"CHECKOUT","timeout":5}}.
    return R"({"messageId":")" + id + R"(","category":"permission","permission":{"name":")" + script +
           R"(","action":"CHECKOUT")" + permissionExtra + "}" + extra + "}";
  }
  // Seals the request with the keys of client_ and hands it over without a trip through the
  // broker. The lifetime is in seconds of clock_, so the default of 120 does not run out unless a
  // test advances the clock.
  void send(const std::string& requestJson, std::int64_t lifetime = 120) {
    handler_->HandleMessage(client_->serial, MqttPeer::Seal(*client_, requestJson), lifetime);
  }
  std::optional<testing::Received> nextAnswer() { return peer_.Next(); }

  // A checkout of the "tally" script under an identifier: it counts its runs in runs-<id> and, with
  // hold, waits for release-<id> after touching running-<id>.
  std::string tally(const std::string& id, bool hold = false, const std::string& extraPermission = "") {
    // The run is recorded before the running file is touched, so once running() returns true,
    // runs() already includes this run. The release file is checked before the first sleep, so a
    // release that comes early is not missed.
    script("tally", R"(echo x >> "$DIR/runs-$ID"; if [ -n "$HOLD" ]; then touch "$DIR/running-$ID"; )"
                    R"(while [ ! -e "$DIR/release-$ID" ]; do sleep 0.05; done; fi; echo "$ID")");
    // Values under "environment" travel base64 encoded, so the directory and the identifier are
    // encoded here and reach the script as plain text.
    std::string env = R"("DIR":")" + util::Base64Encode(scripts_.Path().string()) + R"(","ID":")" +
                      util::Base64Encode(id) + R"(")";
    // HOLD is left out entirely when it is not wanted, since the script tests it with -n and
    // treats an absent variable as empty.
    if (hold) env += R"(,"HOLD":")" + util::Base64Encode("1") + R"(")";
    // The timeout of 5 seconds is also the duration the expiry check expects, which the lifetimes
    // in the slot test build on.
    return checkout(id, "tally", R"(,"timeout":5)" + extraPermission, R"(,"environment":{)" + env + "}");
  }
  // Counts line breaks, one per run. If the file does not exist the stream yields no characters
  // and the result is 0, so a request that never ran needs no special case.
  int runs(const std::string& id) {
    std::ifstream in(scripts_ / ("runs-" + id));
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  }
  // Blocks until the script has really started, which is how tests know that a worker slot is
  // taken before they go on.
  bool running(const std::string& id) {
    return eventually([&] { return std::filesystem::exists(scripts_ / ("running-" + id)); });
  }
  void release(const std::string& id) { WriteFile(scripts_ / ("release-" + id), ""); }

  MqttPeer peer_;
  TempDir scripts_;
  executor::CommandExecutor commands_;
  std::shared_ptr<executor::RequestExecutor> requestExecutor_;
  // Virtual time, still unless a test moves it: the lifetimes run on it, the scripts do not.
  util::FakeClock clock_;
  InUseManager inUse_;
  // Remembers requests by identifier for their lifetime on clock_. It belongs to the fixture and
  // not to the handler, and clock_ must be declared before it, since the initializer binds to it.
  RequestTracker tracker_{clock_};
  Publisher publisher_{clock_};
  // Guards errorLogs_, which the handler's callback fills.
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> errorLogs_;
  std::unique_ptr<MessageHandler> handler_;
  mqtt::BrokerClientPtr client_;
  // Constructed before the constructor body runs, so it is in place when the first handler is
  // built and the client connects.
  LogCapture logs_;
};

TEST_F(MessageHandlerTest, ACheckoutAnswersWithTheScriptOutputAndDecryptedVariables) {
  script("checkout", R"(printf 'pw-%s-%s\n' "$SECRET" "$PLAIN")");
  // Sealed with the client's own credential key, as encrypted_environment expects. The BROKEN
  // value below does not decrypt under that key; it must cost a warning and its own variable, not
  // the whole request.
  const std::string sealedSecret = *client_->credentialSecurer->Encrypt("xyz");
  send(checkout("m-1", "checkout", R"(,"timeout":10)",
                R"(,"environment":{"PLAIN":")" + util::Base64Encode("abc") +
                    R"("},"encrypted_environment":{"SECRET":")" + sealedSecret +
                    R"(","BROKEN":"bm90LXNlYWxlZA=="})"));
  auto answer = nextAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->response.status, model::Status::Success);
  EXPECT_EQ(answer->response.messageID, "m-1");
  EXPECT_EQ(answer->response.action, "CHECKOUT");
  EXPECT_EQ(answer->credential, "pw-xyz-abc\n") << "exactly as printed, line break included";
  auto warning = logs_.Find("Unable to decrypt environment variable");
  ASSERT_TRUE(warning);
  EXPECT_EQ(LogCapture::Attr(*warning, "key"), "BROKEN");
  // The answer can reach the peer before the handler has written its record, so the record is
  // polled for and not looked up once.
  ASSERT_TRUE(eventually([&] { return logs_.Find("broker response").has_value(); }));
  EXPECT_EQ(tracker_.Size(), 1u) << "kept for the request's lifetime, to answer a repeat";
}

// The script succeeds, so the status is SuccessWithError and not Fail. The size in the detail is
// that of the sealed form of all 5000000 bytes, so output over the limit still has to be counted
// to its end. The limit comes from the client's connection info in KB: a value of 128 would read
// as 131072 bytes.
TEST_F(MessageHandlerTest, OutputTooLargeForACredentialIsRefusedWithItsWholeSize) {
  script("flood", "head -c 5000000 /dev/zero");
  send(checkout("m-flood", "flood", R"(,"timeout":10)"));
  auto answer = nextAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->response.status, model::Status::SuccessWithError);
  EXPECT_EQ(answer->response.errorReason, model::ErrorReason::Credential);
  EXPECT_EQ(answer->response.errorDetail,
            "Command executed successfully, but resulting credential (size: " +
                std::to_string(crypto::SealedSize(5000000)) +
                " bytes) exceeds the max allowable credential size: " +
                std::to_string(client_->connectionInfo.maxCredentialSizeKB * 1024) + " bytes");
}

TEST_F(MessageHandlerTest, ManyBadVariablesGiveOneWarningEachWithTheirCount) {
  script("checkout", "echo ok");
  std::string plain, sealed;
  for (int i = 0; i < 5000; ++i) {
    const std::string sep = i == 0 ? "" : ",";
    // Builds members such as "P0":"not base64!", with the comma before every member but the first
    // so that the object stays valid JSON.
    plain += sep + R"("P)" + std::to_string(i) + R"(":"not base64!")";
    sealed += sep + R"("S)" + std::to_string(i) + R"(":"bm90LXNlYWxlZA==")";
  }
  send(checkout("m-bad-vars", "checkout", R"(,"timeout":10)",
                R"(,"environment":{)" + plain + R"(},"encrypted_environment":{)" + sealed + "}"));
  auto answer = nextAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->response.status, model::Status::Success);
  // The 10000 bad variables fall into two kinds of failure, and each kind may add one record to
  // the log, however many variables share it.
  for (const std::string message :
       {"Unable to decrypt environment variable", "unable to base64 decode environment variable"}) {
    int records = 0;
    for (const auto& r : logs_.Records()) records += r.message == message ? 1 : 0;
    EXPECT_EQ(records, 1) << message;
    auto record = logs_.Find(message);
    ASSERT_TRUE(record) << message;
    EXPECT_EQ(LogCapture::Attr(*record, "count"), "5000");
    // Ten keys are named and the rest counted: 5000 - 10 = 4990. This keeps the record short while
    // it still gives examples to search for.
    EXPECT_THAT(LogCapture::Attr(*record, "key"), ::testing::EndsWith(" and 4990 more"));
  }
}

TEST_F(MessageHandlerTest, AFailedScriptReportsItsErrorTextCutAndSendsAllOfItToTheErrorLog) {
  // Standard error gets 1000 bytes and standard output gets "out". The detail must come from
  // standard error alone, cut to 300 bytes, while the error log receives the full 1000.
  script("noisy", R"(head -c 1000 /dev/zero | tr '\0' 'e' >&2; echo out; exit 1)");
  script("quiet", R"(echo only-stdout; exit 3)");
  const std::string url = "https://logs.example/put/m-2?X-Amz-Signature=deadbeef";
  send(checkout("m-2", "noisy", R"(,"timeout":10)", R"(,"errorLogUrl":")" + url + R"(")"));
  auto answer = nextAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->response.status, model::Status::Fail);
  EXPECT_EQ(answer->response.errorReason, model::ErrorReason::CommandExecution);
  EXPECT_EQ(answer->response.errorDetail, std::string(300, 'e'));
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(errorLogs_.size(), 1u);
    EXPECT_EQ(errorLogs_[0].first, url) << "the request's own address is used unchanged";
    EXPECT_EQ(errorLogs_[0].second, std::string(1000, 'e'));
  }
  auto sent = logs_.Find("Standard error output sent");
  ASSERT_TRUE(sent);
  // The query string of a presigned address grants access to whoever holds it, so the record keeps
  // the path and replaces everything after the question mark.
  EXPECT_EQ(LogCapture::Attr(*sent, "url"), "https://logs.example/put/m-2?REDACTED");

  send(checkout("m-3", "quiet", R"(,"timeout":10)"));
  answer = nextAnswer();
  ASSERT_TRUE(answer);
  // With nothing on standard error the detail falls back to standard output, line break included.
  EXPECT_EQ(answer->response.errorDetail, "only-stdout\n");
  // Standard output may be a credential: the record tells where the detail came from, not what it says.
  auto detailLogged = [&](const std::string& id) -> std::string {
    // Finds the response record for a message by looking into the group held in its first
    // attribute. Records of other messages are passed over, and the marker text at the end tells
    // "not logged yet" from an empty detail.
    for (const auto& r : logs_.Records()) {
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
  // The text "only-stdout" has 11 characters and echo adds a line break, which makes 12 bytes.
  EXPECT_EQ(detailLogged("m-3"), "<standard output, 12 bytes>");
  EXPECT_EQ(detailLogged("m-2"), std::string(300, 'e')) << "standard error is logged as it is";
}

// The lifetime must exceed the expected duration by more than one second: with a timeout of 30, a
// lifetime of 31 is refused and 32 runs. Without a timeout member 60 seconds are assumed, so 60 is
// refused and 62 runs.
TEST_F(MessageHandlerTest, ARequestThatCannotFinishBeforeItExpiresIsNotRun) {
  script("ok", "echo ran");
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
    // Each case needs an identifier of its own, because the clock stands still and a reused one
    // would count as a repeat of an earlier request.
    const std::string id = "exp-" + std::to_string(++n);
    send(checkout(id, "ok", c.timeout), c.lifetime);
    auto answer = nextAnswer();
    ASSERT_TRUE(answer) << id;
    EXPECT_EQ(answer->response.messageID, id);
    if (c.runs) {
      EXPECT_EQ(answer->response.status, model::Status::Success) << id;
      EXPECT_EQ(answer->credential, "ran\n") << id;
    } else {
      EXPECT_EQ(answer->response.status, model::Status::Fail) << id;
      EXPECT_EQ(answer->response.errorReason, model::ErrorReason::MessageExpired) << id;
      EXPECT_EQ(answer->response.errorDetail, c.detail) << id;
    }
  }
  // An upload is never refused for expiry (here it then fails for want of an upload executor).
  send(R"({"messageId":"up-1","category":"upload","upload":{"action":"UPLOAD","filename":"x"}})", 3);
  auto upload = nextAnswer();
  ASSERT_TRUE(upload);
  EXPECT_NE(upload->response.errorReason, model::ErrorReason::MessageExpired);
}

TEST_F(MessageHandlerTest, BadInputIsAnsweredWhenItsIdentifierIsReadableAndLoggedOtherwise) {
  // A value of the wrong type: answered through the substitute request.
  send(R"({"messageId":"bad-1","permission":{"name":"ok","timeout":"soon"}})");
  auto answer = nextAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->response.messageID, "bad-1");
  EXPECT_EQ(answer->response.status, model::Status::Fail);

  // An unknown category reaches the catch-all.
  send(R"({"messageId":"bad-2","category":"frobnicate"})");
  answer = nextAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->response.errorReason, model::ErrorReason::CommandExecution);
  EXPECT_EQ(answer->response.errorDetail.rfind("Unexpected command execution failure: ", 0), 0u)
      << answer->response.errorDetail;

  // Nothing to answer under: one error record each, no response.
  const auto otherKey = *crypto::NewSecurer();
  // The prefix names the stage that failed: parsing the outer JSON, decrypting it, or parsing the
  // request inside. The fourth entry is sealed under a key the client does not have. The last is a
  // megabyte of opening braces, which must end as an ordinary parse error and not exhaust the
  // stack of a recursive parser.
  const std::vector<std::pair<std::string, std::string>> unanswerable{
      {"not json", "unmarshal encrypted payload: "},
      {"[1,2]", "unmarshal encrypted payload: "},
      {R"({"ciphertext_payload":42})", "unmarshal encrypted payload: "},
      {R"({"ciphertext_payload":")" + *otherKey->Encrypt(checkout("k", "ok")) + R"("})", "decrypt payload: "},
      {MqttPeer::Seal(*client_, R"({"permission":{"timeout":"soon"}})"), "unmarshal request: "},
      {MqttPeer::Seal(*client_, "plain text"), "unmarshal request: "},
      {MqttPeer::Seal(*client_, std::string(1 << 20, '{')), "unmarshal request: "},
  };
  for (const auto& [payload, prefix] : unanswerable) {
    handler_->HandleMessage(client_->serial, payload, 120);
  }
  // Once nothing is pending, the error records of the seven payloads are complete and can be
  // counted.
  ASSERT_TRUE(eventually([&] { return handler_->Pending() == 0; }));
  std::vector<std::string> errors;
  for (const auto& r : logs_.Records()) {
    if (r.message == "Error retrieving broker request") errors.push_back(LogCapture::Attr(r, "error"));
  }
  ASSERT_EQ(errors.size(), unanswerable.size());
  for (const auto& [payload, prefix] : unanswerable) {
    // Several workers may log in any order, so the check compares totals per prefix and not
    // positions: three for the outer payload, one for decryption and three for the request.
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }),
              std::count_if(unanswerable.begin(), unanswerable.end(),
                            [&](const auto& u) { return u.second == prefix; }))
        << prefix;
  }
  EXPECT_FALSE(peer_.Next(1s)) << "nothing is answered without an identifier";
}

TEST_F(MessageHandlerTest, MessagesOfClientsOutOfServiceOrUnknownAreDropped) {
  script("ok", "echo ran");
  // The client keeps its context here, so a drop can only be due to the missing in-use entry. The
  // second half turns this round: in use, but without a context.
  inUse_.Remove(client_->serial);
  send(checkout("gone-1", "ok"));
  ASSERT_TRUE(eventually([&] {
    return logs_.Find("Broker shutting down. Ignoring broker request after shutdown started").has_value();
  }));

  inUse_.Add(client_->serial);
  publisher_.RemoveContext(client_->serial);
  send(checkout("gone-2", "ok"));
  ASSERT_TRUE(eventually(
      [&] { return logs_.Find("No client context found for sender; cannot decrypt request").has_value(); }));
  EXPECT_EQ(
      LogCapture::Attr(*logs_.Find("No client context found for sender; cannot decrypt request"), "sender"),
      std::to_string(client_->serial));
  EXPECT_FALSE(peer_.Next(1s));
  // A dropped message must give back what it counted against its client, or a close would wait for
  // it in vain.
  EXPECT_EQ(inUse_.GetCount(client_->serial), 0);
}

// While the first request's response waits for a live client, a repeat of it is not run again.
TEST_F(MessageHandlerTest, ARepeatOfAnExecutedRequestIsIgnored) {
  script("count", "echo x >> '" + (scripts_ / "runs").string() + "'; echo done");
  publisher_.RemoveContext(client_->serial);
  // This client has keys, so its request can be decrypted and run, but it is not connected, so the
  // response has to wait. That holds the request in the state between execution and answer.
  auto offline = testing::OfflineClient("c9");
  serve(offline);
  const std::string sealed = MqttPeer::Seal(*offline, checkout("dup-1", "count", R"(,"timeout":5)"));
  handler_->HandleMessage(offline->serial, sealed, 120);
  ASSERT_TRUE(eventually([&] {
    return logs_.Find("No active MQTT client; waiting for reconnection before publishing").has_value();
  }));
  handler_->HandleMessage(offline->serial, sealed, 120);
  constexpr const char* kIgnored =
      "Ignore duplicate request while the first one runs; its answer serves both";
  ASSERT_TRUE(eventually([&] { return logs_.Find(kIgnored).has_value(); }));
  EXPECT_EQ(LogCapture::Attr(*logs_.Find(kIgnored), "messageID"), "dup-1");

  publisher_.AddContext(client_);  // a live client arrives: the waiting response goes out on it
  auto answer = nextAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->response.messageID, "dup-1");
  // The request came in through c9 and is answered on c1: a response is not tied to the client
  // that brought the request.
  EXPECT_EQ(answer->response.clientID, "c1");
  EXPECT_EQ(halvern::testing::ReadFile(scripts_ / "runs"), "x\n");
  EXPECT_FALSE(peer_.Next(1s));
}

// Time spent waiting for a slot is gone from the lifetime: the check is made when the slot is
// taken, and a request that expired in the queue is answered, not run, whatever its category.
TEST_F(MessageHandlerTest, TimeWaitingForASlotCountsAgainstTheLifetime) {
  rebuild({.workers = 1});
  send(tally("blocker", true));
  ASSERT_TRUE(running("blocker"));
  struct Case {
    std::string id;
    std::int64_t lifetime;
    model::ErrorReason reason;
    std::string detail;
  };
  // The clock moves 20 seconds while these wait. A lifetime of 15 is then over, 25 leaves 5, which
  // is too little for a timeout of 5, and 30 leaves 10, which is enough.
  const std::vector<Case> cases{
      {"expired", 15, model::ErrorReason::MessageExpired,
       "Requested action not executed because the request expired after waiting 20 seconds for an execution "
       "slot."},
      {"too-short", 25, model::ErrorReason::MessageExpired,
       "Requested action not executed because request expires in 5 seconds, but the action is expected to "
       "take 5 seconds to complete."},
      {"runs", 30, model::ErrorReason::None, ""},
  };
  for (const auto& c : cases) send(tally(c.id), c.lifetime);
  send(R"({"messageId":"upload","category":"upload","upload":{"action":"UPLOAD","filename":"x"}})", 15);
  // The clock has to move before the release; otherwise the worker could take the queued requests
  // with their lifetimes still whole.
  clock_.Advance(20s);
  release("blocker");

  ASSERT_TRUE(nextAnswer());  // the blocker's
  // A single worker takes the queue in order, so the answers can be matched to the cases one by
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto answer = nextAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->response.messageID, c.id);
    EXPECT_EQ(answer->response.errorReason, c.reason);
    EXPECT_EQ(answer->response.errorDetail, c.detail);
    EXPECT_EQ(runs(c.id), c.reason == model::ErrorReason::None ? 1 : 0);
  }
  auto upload = nextAnswer();
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->response.errorReason, model::ErrorReason::MessageExpired)
      << "an upload too, once expired";
}

// A request queued for a slot holds its client in service and keeps its client's keys: a close
// waits for it, and when the close goes ahead anyway it is answered on a live client.
TEST_F(MessageHandlerTest, AQueuedRequestCountsAgainstItsClientAndOutlivesItsClose) {
  rebuild({.workers = 1});
  send(tally("blocker", true));
  ASSERT_TRUE(running("blocker"));
  send(tally("queued"));
  EXPECT_EQ(inUse_.GetCount(client_->serial), 2) << "the queued request counts too";

  // The successor is in service before the old client goes, so there is a live client to answer on
  // at every moment.
  auto successor = peer_.Connect("c2");
  serve(successor);
  publisher_.RemoveContext(client_->serial);  // the close, once its drain gave up
  inUse_.Remove(client_->serial);
  release("blocker");
  std::set<std::string> answered;
  for (int i = 0; i < 2; ++i) {
    auto answer = nextAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->response.clientID, "c2");
    EXPECT_EQ(answer->response.status, model::Status::Success);
    answered.insert(answer->response.messageID);
  }
  EXPECT_EQ(answered, (std::set<std::string>{"blocker", "queued"}));
  EXPECT_EQ(runs("queued"), 1);
}

// An offered message is queued while there is room, and refused while the queue is full, with
// nothing counted against its client, so that its MQTT client holds it unacknowledged and waits for
// room (WaitForRoom says the same). Once a slot takes the queued one, offers are taken again.
TEST_F(MessageHandlerTest, AnOfferIsTakenWhileTheQueueHasRoomAndRefusedWhileItIsFull) {
  rebuild({.workers = 1, .queuedMessages = 1});
  const auto offer = [&](const std::string& requestJson) {
    return handler_->OfferMessage(client_->serial, MqttPeer::Seal(*client_, requestJson), 120);
  };
  // Asking with a context that is already cancelled makes WaitForRoom report the present state and
  // not wait for a change.
  const auto roomNow = [&] {
    auto stop = util::Context::Background().WithCancel();
    stop.Cancel();
    return handler_->WaitForRoom(stop);
  };
  ASSERT_TRUE(offer(tally("blocker", true)));
  // The blocker must have left the queue before the next offer. Until a worker takes it, it fills
  // the single place and "queued" could be refused.
  ASSERT_TRUE(running("blocker"));
  EXPECT_TRUE(offer(tally("queued")));
  EXPECT_FALSE(roomNow());
  EXPECT_FALSE(offer(tally("refused")));
  // Pending counts the running request and the queued one.
  EXPECT_EQ(handler_->Pending(), 2u);
  EXPECT_EQ(inUse_.GetCount(client_->serial), 2) << "the refused message is not counted";

  release("blocker");
  std::set<std::string> answered;
  for (int i = 0; i < 2; ++i) {
    auto answer = nextAnswer();
    ASSERT_TRUE(answer);
    answered.insert(answer->response.messageID);
  }
  EXPECT_EQ(answered, (std::set<std::string>{"blocker", "queued"}));
  // An answer arrives a little before its task is finished, so the test waits for idle before it
  // expects room again.
  ASSERT_TRUE(handler_->WaitIdle(util::Context::Background().WithTimeout(20s)));
  EXPECT_TRUE(roomNow());
  EXPECT_TRUE(offer(tally("later")));
  auto later = nextAnswer();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->response.messageID, "later");
  EXPECT_EQ(runs("refused"), 0);
}

// A repeat of a messageId within its lifetime never runs the script again: while the first is
// queued or runs, the first's answer serves both; after the answer the same sealed response goes
// out again; only once the lifetime has passed is it a new request.
TEST_F(MessageHandlerTest, ARepeatNeverRunsTheRequestAgainWithinItsLifetime) {
  rebuild({.workers = 2});
  // Collects up to n answers and then listens one more second for a surplus. If too few come it
  // returns what it has, so callers compare the size.
  auto answers = [&](int n) {
    std::vector<testing::Received> out;
    for (int i = 0; i < n; ++i) {
      auto answer = nextAnswer();
      if (!answer) break;
      out.push_back(*answer);
    }
    EXPECT_FALSE(peer_.Next(1s)) << "no further answer";
    return out;
  };

  {
    SCOPED_TRACE("while running");
    send(tally("running", true));
    ASSERT_TRUE(running("running"));
    // The second worker picks this repeat up while the first still holds the original. With one
    // worker it would stay in the queue until the run was over.
    send(tally("running", true));
    ASSERT_TRUE(eventually([&] {
      return logs_.Find("Ignore duplicate request while the first one runs; its answer serves both")
          .has_value();
    }));
    release("running");
    EXPECT_EQ(answers(1).size(), 1u);
    EXPECT_EQ(runs("running"), 1);
  }
  {
    SCOPED_TRACE("while queued");
    // Both workers are held, so the next two requests stay in the queue together until one is
    // released.
    send(tally("busy-1", true));
    send(tally("busy-2", true));
    ASSERT_TRUE(running("busy-1"));
    ASSERT_TRUE(running("busy-2"));
    send(tally("queued"));
    send(tally("queued"));
    release("busy-1");  // one worker takes both in turn
    // Three answers are due: busy-1, the run of "queued", and the same response once more for its
    // repeat, which the worker reaches after the first has been answered.
    auto got = answers(3);
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](auto& r) { return r.response.messageID == "queued"; }),
              2);
    EXPECT_EQ(runs("queued"), 1);
    release("busy-2");
    EXPECT_EQ(answers(1).size(), 1u);
  }
  {
    SCOPED_TRACE("after the answer");
    send(tally("answered"));
    auto first = answers(1);
    send(tally("answered"));
    auto again = answers(1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].credential, first[0].credential);
    EXPECT_EQ(runs("answered"), 1);
    const auto records = logs_.Records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
      return r.message == "Duplicate of an answered request; publishing the same response again" &&
             LogCapture::Attr(r, "messageID") == "answered";
    }));
  }
  {
    SCOPED_TRACE("after expiry");
    send(tally("expiring"), 20);
    EXPECT_EQ(answers(1).size(), 1u);
    // The lifetime was 20 seconds, so 21 puts the clock just beyond it and the tracker no longer
    // holds the identifier against a new run.
    clock_.Advance(21s);
    send(tally("expiring"), 20);
    EXPECT_EQ(answers(1).size(), 1u);
    EXPECT_EQ(runs("expiring"), 2) << "a new request under an old identifier";
  }
}

// A repeat that comes while the request runs is left to the run's answer. When that answer cannot
// go out before the first message expires, it is still owed for as long as the repeat lives.
TEST_F(MessageHandlerTest, AnAnswerIsOwedUntilALongerLivedRepeatExpires) {
  send(tally("late", true), 20);
  ASSERT_TRUE(running("late"));
  send(tally("late", true), 120);
  ASSERT_TRUE(eventually([&] {
    return logs_.Find("Ignore duplicate request while the first one runs; its answer serves both")
        .has_value();
  }));
  publisher_.RemoveContext(client_->serial);  // nothing to answer on
  release("late");
  // The response must already be waiting on the virtual clock; an advance made earlier would pass
  // before the wait began.
  clock_.WaitForWaiters(1);
  // After 21 seconds the first message's 20 are over while the repeat's 120 are not, so the
  // response is still owed.
  clock_.Advance(21s);  // past the first message's lifetime
  ASSERT_TRUE(eventually([&] {
    return logs_.Find("A repeat of the request lives longer; publishing its response until it expires")
        .has_value();
  }));
  serve(client_);
  auto answer = nextAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->response.messageID, "late");
  EXPECT_EQ(runs("late"), 1);
}

// A delivery racing the handler's shutdown, after its workers took their last task, is dropped
// again: queued with nothing left to take it, it would keep its client from closing.
TEST_F(MessageHandlerTest, AMessageArrivingAfterTheWorkersStoppedIsDroppedAgain) {
  constexpr std::string_view kDropped =
      "Broker shutting down. Dropping broker request that arrived after the workers stopped";
  // Held until released, longer than the polling below lasts even when that finds nothing.
  script("hold", "touch '" + (scripts_ / "running-held").string() + "'; while [ ! -e '" +
                     (scripts_ / "release-held").string() + "' ]; do sleep 0.05; done");
  // The timeout of 60 outlasts the 20 seconds of polling, so the script keeps the handler's
  // destructor waiting for the whole loop.
  send(checkout("held", "hold", R"(,"timeout":60)"));
  ASSERT_TRUE(running("held"));
  // The destructor stops the pool, then waits for the held request to finish.
  MessageHandler* handler = handler_.get();
  // The destructor blocks until the held script ends, so it runs on a thread of its own. The raw
  // pointer is taken beforehand because reset() clears handler_ before it destroys the object.
  std::thread closing([&] { handler_.reset(); });
  // There is no signal for the moment the workers stop, so messages are sent until one is dropped.
  // Those that come earlier are accepted and fail as unreadable, which does no harm here.
  const bool dropped = eventually([&] {
    handler->HandleMessage(client_->serial, "not a sealed request", 60);
    return logs_.Find(std::string(kDropped)).has_value();
  });
  // Release and join come before the assertion: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process.
  release("held");
  closing.join();
  ASSERT_TRUE(dropped);
  // The request under way when the handler stopped is still answered.
  auto answer = nextAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->response.messageID, "held");
  EXPECT_EQ(LogCapture::Attr(*logs_.Find(std::string(kDropped)), "sender"), std::to_string(client_->serial));
  // Zero shows that both the dropped messages and the held request have let go of the client.
  EXPECT_EQ(inUse_.GetCount(client_->serial), 0);
}

TEST_F(MessageHandlerTest, TenRunAtOnceAndTheRestQueueWithoutThreads) {
  script("hold",
         R"(touch "$DIR/running-$ID"; while [ ! -e "$DIR/release-$ID" ]; do sleep 0.05; done; echo "$ID")");
  auto request = [&](int i) {
    return checkout("hold-" + std::to_string(i), "hold", R"(,"timeout":30)",
                    R"(,"environment":{"DIR":")" + util::Base64Encode(scripts_.Path().string()) +
                        R"(","ID":")" + util::Base64Encode(std::to_string(i)) + R"("})");
  };
  auto running = [&](int i) { return std::filesystem::exists(scripts_ / ("running-" + std::to_string(i))); };
  // Taken before any request is sent, so that the threads the handler starts for its work show up
  // as a difference.
  const int threadsBefore = threadCount();
  for (int i = 1; i <= 11; ++i) send(request(i));
  ASSERT_TRUE(eventually([&] {
    for (int i = 1; i <= 10; ++i)
      if (!running(i)) return false;
    return true;
  }));
  // The workers started with the work, and a flood waits as queue entries, not as threads.
  const int threadsBusy = threadCount();
  EXPECT_LE(threadsBusy, threadsBefore + 10);
  // These payloads are worthless, but no worker is free to find that out, so each stays in the
  // queue and the thread count must not move.
  for (int i = 0; i < 1000; ++i) handler_->HandleMessage(client_->serial, "not a request", 120);
  EXPECT_EQ(threadCount(), threadsBusy);
  EXPECT_FALSE(running(11)) << "the eleventh waits for a slot";
  // Ten running, the eleventh waiting and 1000 unreadable messages behind it make 1011.
  EXPECT_EQ(handler_->Pending(), 1011u);

  // Freeing one slot is enough for the eleventh, which is at the head of the queue.
  WriteFile(scripts_ / "release-1", "");
  ASSERT_TRUE(eventually([&] { return running(11); }));
  for (int i = 2; i <= 11; ++i) WriteFile(scripts_ / ("release-" + std::to_string(i)), "");
  std::set<std::string> answered;
  for (int i = 1; i <= 11; ++i) {
    auto answer = nextAnswer();
    ASSERT_TRUE(answer);
    answered.insert(answer->response.messageID);
  }
  EXPECT_EQ(answered.size(), 11u);
  EXPECT_EQ(answered.count("hold-1"), 1u);
  // The unreadable messages get no answer, so waiting for idle is what shows that the queue behind
  // the eleven was worked off as well.
  EXPECT_TRUE(handler_->WaitIdle(util::Context::Background().WithTimeout(20s)));
}

}  // namespace
}  // namespace halvern::pipeline
