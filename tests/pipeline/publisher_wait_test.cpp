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
  void Start(const mqtt::BrokerClientPtr& preferred, std::int64_t remaining) {
    response.MessageID = "m-1";
    const Deadline deadline = clock.SteadyNow() + std::chrono::seconds(remaining);
    done = std::async(std::launch::async,
                      [this, preferred, deadline] { publisher.Publish(preferred, response, deadline); });
  }
  // The messages logged so far, once there are at least n of them (or after 10 s).
  std::vector<std::string> Messages(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::vector<std::string> out;
    for (;;) {
      out.clear();
      for (const auto& r : logs.Records()) out.push_back(r.message);
      if (out.size() >= n || std::chrono::steady_clock::now() > until) return out;
      std::this_thread::sleep_for(1ms);
    }
  }
  void Advance(util::Clock::duration d) {
    clock.WaitForWaiters(1);
    clock.Advance(d);
  }
  bool Finished() { return done.wait_for(5s) == std::future_status::ready; }

  util::FakeClock clock;
  Publisher publisher{clock};
  LogCapture logs;
  model::Response response;
  std::future<void> done;
};

constexpr const char* kWaiting = "No active MQTT client; waiting for reconnection before publishing";

TEST_F(PublisherWaitTest, WithNoClientItWaitsInFiveSecondStepsThenGivesUp) {
  Start(nullptr, 12);
  EXPECT_EQ(Messages(1).size(), 1u);
  Advance(5s);
  EXPECT_EQ(Messages(2).size(), 2u);
  Advance(5s);
  EXPECT_EQ(Messages(3), (std::vector<std::string>{kWaiting, kWaiting, kWaiting}));
  Advance(5s);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(Messages(4),
            (std::vector<std::string>{kWaiting, kWaiting, kWaiting,
                                      "No active MQTT client available. Unable to publish response"}));
  auto waiting = logs.Find(kWaiting);
  EXPECT_EQ(LogCapture::Attr(*waiting, "messageID"), "m-1");
}

TEST_F(PublisherWaitTest, NothingLeftGivesUpAtOnce) {
  Start(nullptr, 0);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(Messages(1),
            (std::vector<std::string>{"No active MQTT client available. Unable to publish response"}));
}

// A short outage of the receiving client: it waits while the request lives. Once the time is up
// there is no last attempt on the disconnected original, which could only fail at once.
TEST_F(PublisherWaitTest, ADisconnectedOriginalIsWaitedForWhileTheRequestLives) {
  auto original = testing::OfflineClient("c1");
  publisher.AddContext(original);
  Start(original, 7);
  EXPECT_EQ(Messages(1).size(), 1u);
  Advance(5s);
  EXPECT_EQ(Messages(2), (std::vector<std::string>{kWaiting, kWaiting}));
  Advance(5s);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(Messages(3),
            (std::vector<std::string>{kWaiting, kWaiting,
                                      "No active MQTT client available. Unable to publish response"}));
  EXPECT_FALSE(logs.Find("Unable to publish broker response"));
  auto gaveUp = logs.Find("No active MQTT client available. Unable to publish response");
  EXPECT_EQ(LogCapture::Attr(*gaveUp, "preferredID"), "c1");
}

TEST_F(PublisherWaitTest, CloseEndsTheWaitAtOnce) {
  Start(nullptr, 600);
  EXPECT_EQ(Messages(1).size(), 1u);
  clock.WaitForWaiters(1);
  publisher.Close();
  ASSERT_TRUE(Finished());
  EXPECT_EQ(Messages(2).back(), "No active MQTT client available. Unable to publish response");
}

TEST(PrepareResponseTest, CredentialLimitCountsTheSealedText) {
  auto client = testing::OfflineClient("c1");
  // Sealed length is the Base64 of 12 + n + 16 bytes: 15332 bytes give exactly 20480 characters.
  struct Case {
    std::size_t raw;
    bool fits;
  };
  for (const Case c : {Case{15332, true}, Case{15333, false}}) {
    model::Response response;
    response.MessageID = "m";
    response.Action = "SCAN";
    response.Status = model::Status::Success;
    response.Credential = std::string(c.raw, 'x');
    response.Filename = "/cache/out.json";
    const auto prepared = prepareResponse(*client, response);
    EXPECT_EQ(prepared.ClientID, "c1");
    if (c.fits) {
      EXPECT_EQ(prepared.Status, model::Status::Success);
      EXPECT_EQ(prepared.Credential.size(), 20480u);
      EXPECT_EQ(*client->CredentialSecurer->Decrypt(prepared.Credential), response.Credential);
      EXPECT_EQ(prepared.Filename, "/cache/out.json");
    } else {
      EXPECT_EQ(prepared.Status, model::Status::SuccessWithError);
      EXPECT_EQ(prepared.ErrorReason, model::ErrorReason::Credential);
      EXPECT_EQ(prepared.ErrorDetail,
                "Command executed successfully, but resulting credential (size: 20484 bytes) exceeds the max "
                "allowable credential size: 20480 bytes");
      EXPECT_TRUE(prepared.Credential.empty());
      EXPECT_TRUE(prepared.Filename.empty());
      EXPECT_EQ(prepared.Action, "SCAN");
      EXPECT_EQ(prepared.MessageID, "m");
    }
  }
}

TEST(PrepareResponseTest, AnEmptyCredentialStaysOut) {
  auto client = testing::OfflineClient("c1");
  model::Response response;
  response.MessageID = "m";
  response.Status = model::Status::Fail;
  response.ErrorDetail = "boom";
  const auto prepared = prepareResponse(*client, response);
  EXPECT_TRUE(prepared.Credential.empty());
  EXPECT_EQ(prepared.ErrorDetail, "boom");
  EXPECT_EQ(model::EncodeResponse(prepared).find("credential"), std::string::npos);
}

}  // namespace
}  // namespace halvern::pipeline
