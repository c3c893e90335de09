// The publisher's wait for a live client, in virtual time.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "offline_client.h"
#include "pipeline/publisher.h"
#include "support/log_capture.h"
#include "util/fake_clock.h"

namespace halvern::pipeline {
namespace {

using halvern::testing::LogCapture;
using namespace std::chrono_literals;

// Publish runs on a thread; the test moves virtual time and waits for the records each step makes.
class PublisherWaitTest : public ::testing::Test {
 protected:
  // Publish blocks until the clock moves, so it needs a thread of its own. remaining is in virtual
  // seconds and counts from the fake clock's present time. The lambda copies preferred and
  // deadline because both are gone once start returns; response_ is reached through this, so a
  // test must leave it alone while Publish runs.
  void start(const mqtt::BrokerClientPtr& preferred, std::int64_t remaining) {
    response_.messageID = "m-1";
    const Deadline deadline = clock_.SteadyNow() + std::chrono::seconds(remaining);
    done_ = std::async(std::launch::async,
                       [this, preferred, deadline] { publisher_.Publish(preferred, response_, deadline); });
  }
  // The messages logged so far, once there are at least n of them (or after 10 s).
  std::vector<std::string> messages(std::size_t n) {
    // The limit is in real time, since the fake clock stands still until a test moves it. When it
    // passes, the messages so far are returned, so a missing record shows up as a failed
    // comparison and not as a hang.
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::vector<std::string> out;
    for (;;) {
      // Records gives the whole log each time, so the list is rebuilt on each pass; appending
      // would count messages twice.
      out.clear();
      for (const auto& r : logs_.Records()) out.push_back(r.message);
      if (out.size() >= n || std::chrono::steady_clock::now() > until) return out;
      std::this_thread::sleep_for(1ms);
    }
  }
  void advance(util::Clock::Duration d) {
    // Time must not move before Publish is waiting: a wait that began after the advance would
    // count from the later time, and the steps in the tests would no longer line up.
    clock_.WaitForWaiters(1);
    clock_.Advance(d);
  }
  bool finished() { return done_.wait_for(5s) == std::future_status::ready; }

  // Declared before publisher_, which is constructed with it and so must also be destroyed before
  // it.
  util::FakeClock clock_;
  Publisher publisher_{clock_};
  LogCapture logs_;
  model::Response response_;
  // The future of std::async blocks in its destructor until the thread ends. Being the last member
  // it is destroyed first, while the clock, publisher and response that the thread uses still
  // exist. A test therefore has to bring Publish to its end, or teardown hangs.
  std::future<void> done_;
};

constexpr const char* kWaiting = "No active MQTT client; waiting for reconnection before publishing";

// With 12 s to go, the waiting record comes at 0, 5 and 10 s. The last advance leads to 15 s, past
// the deadline, so the fourth record is the one that gives up.
TEST_F(PublisherWaitTest, WithNoClientItWaitsInFiveSecondStepsThenGivesUp) {
  start(nullptr, 12);
  EXPECT_EQ(messages(1).size(), 1u);
  advance(5s);
  EXPECT_EQ(messages(2).size(), 2u);
  advance(5s);
  EXPECT_EQ(messages(3), (std::vector<std::string>{kWaiting, kWaiting, kWaiting}));
  advance(5s);
  ASSERT_TRUE(finished());
  EXPECT_EQ(messages(4),
            (std::vector<std::string>{kWaiting, kWaiting, kWaiting,
                                      "No active MQTT client available. Unable to publish response"}));
  auto waiting = logs_.Find(kWaiting);
  EXPECT_EQ(LogCapture::Attr(*waiting, "messageID"), "m-1");
}

// The deadline equals the present time: no waiting record is made, and the call ends without the
// clock being moved.
TEST_F(PublisherWaitTest, NothingLeftGivesUpAtOnce) {
  start(nullptr, 0);
  ASSERT_TRUE(finished());
  EXPECT_EQ(messages(1),
            (std::vector<std::string>{"No active MQTT client available. Unable to publish response"}));
}

// A short outage of the receiving client: it waits while the request lives. Once the time is up
// there is no last attempt on the disconnected original, which could only fail at once.
TEST_F(PublisherWaitTest, ADisconnectedOriginalIsWaitedForWhileTheRequestLives) {
  auto original = testing::OfflineClient("c1");
  publisher_.AddContext(original);
  // With 7 s the waiting record comes at 0 and 5 s; the second advance reaches 10 s and ends the
  // wait.
  start(original, 7);
  EXPECT_EQ(messages(1).size(), 1u);
  advance(5s);
  EXPECT_EQ(messages(2), (std::vector<std::string>{kWaiting, kWaiting}));
  advance(5s);
  ASSERT_TRUE(finished());
  EXPECT_EQ(messages(3),
            (std::vector<std::string>{kWaiting, kWaiting,
                                      "No active MQTT client available. Unable to publish response"}));
  // This record would show that a publish was tried and failed.
  EXPECT_FALSE(logs_.Find("Unable to publish broker response"));
  auto gaveUp = logs_.Find("No active MQTT client available. Unable to publish response");
  EXPECT_EQ(LogCapture::Attr(*gaveUp, "preferredID"), "c1");
}

TEST_F(PublisherWaitTest, CloseEndsTheWaitAtOnce) {
  // The clock is not advanced in this test, so the 600 s cannot run out and the end must come from
  // Close.
  start(nullptr, 600);
  EXPECT_EQ(messages(1).size(), 1u);
  // Makes sure that Close meets a Publish already waiting, not one still on its way there.
  clock_.WaitForWaiters(1);
  publisher_.Close();
  ASSERT_TRUE(finished());
  EXPECT_EQ(messages(2).back(), "No active MQTT client available. Unable to publish response");
}

TEST(PrepareResponseTest, CredentialLimitCountsTheSealedText) {
  auto client = testing::OfflineClient("c1");
  // Sealed length is the Base64 of 12 + n + 16 bytes: 15332 bytes give exactly 20480 characters.
  struct Case {
    std::size_t raw;
    bool fits;
  };
  // 15332 + 28 = 15360 bytes are 5120 groups of three, or 20480 characters. One byte more starts
  // another group of four, hence the 20484 in the error text.
  for (const Case c : {Case{15332, true}, Case{15333, false}}) {
    model::Response response;
    response.messageID = "m";
    response.action = "SCAN";
    response.status = model::Status::Success;
    response.credential = std::string(c.raw, 'x');
    response.filename = "/cache/out.json";
    const auto prepared = PrepareResponse(*client, response);
    EXPECT_EQ(prepared.clientID, "c1");
    if (c.fits) {
      EXPECT_EQ(prepared.status, model::Status::Success);
      EXPECT_EQ(prepared.credential.size(), 20480u);
      EXPECT_EQ(*client->credentialSecurer->Decrypt(prepared.credential), response.credential);
      EXPECT_EQ(prepared.filename, "/cache/out.json");
    } else {
      // The command itself succeeded, so the status becomes a success with an error. Credential
      // and file name are dropped, while action and message ID stay to tell which request is
      // answered.
      EXPECT_EQ(prepared.status, model::Status::SuccessWithError);
      EXPECT_EQ(prepared.errorReason, model::ErrorReason::Credential);
      EXPECT_EQ(prepared.errorDetail,
                "Command executed successfully, but resulting credential (size: 20484 bytes) exceeds the max "
                "allowable credential size: 20480 bytes");
      EXPECT_TRUE(prepared.credential.empty());
      EXPECT_TRUE(prepared.filename.empty());
      EXPECT_EQ(prepared.action, "SCAN");
      EXPECT_EQ(prepared.messageID, "m");
    }
  }
}

// Sealing adds 28 bytes even to an empty text, which would make 40 Base64 characters. An empty
// credential must therefore skip sealing, so that the encoded response has no such key at all.
TEST(PrepareResponseTest, AnEmptyCredentialStaysOut) {
  auto client = testing::OfflineClient("c1");
  model::Response response;
  response.messageID = "m";
  response.status = model::Status::Fail;
  response.errorDetail = "boom";
  const auto prepared = PrepareResponse(*client, response);
  EXPECT_TRUE(prepared.credential.empty());
  EXPECT_EQ(prepared.errorDetail, "boom");
  EXPECT_EQ(model::EncodeResponse(prepared).find("credential"), std::string::npos);
}

}  // namespace
}  // namespace halvern::pipeline
