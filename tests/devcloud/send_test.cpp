#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud_run.h"

namespace halvern::testing {
namespace {

nlohmann::json parsed(const SendResult& r) {
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.out;
  return j;
}

// Each kind goes through the real broker and comes back opened: the plain and the sealed
// environment reach the scripts, the credential is opened with the client's credential key, a
// scan's output is uploaded to the kit's storage and leaves the broker's cache.
TEST(DevcloudSend, EveryRequestKindIsAnsweredAndOpened) {
  CloudRun run;
  auto checkout = run.Send({"checkout", "--env", "ACCOUNT=alice"});
  EXPECT_EQ(checkout.status, 0) << checkout.out;
  EXPECT_TRUE(
      LinesMatch("CHECKOUT demo/admin sent to devcloud-broker-1 as devcloud-checkout-...\n"
                 "response from devcloud-broker-1 after ... s\n"
                 "  status        SUCCESS\n"
                 "  credential    {\"username\":\"alice\",\"password\":\"...\"}",
                 checkout.out))
      << checkout.out;

  auto checkin = run.Send({"checkin", "--json"});
  EXPECT_EQ(checkin.status, 0) << checkin.out;
  EXPECT_EQ(parsed(checkin)["response"]["credential"], "checked in demo-user\n");
  EXPECT_EQ(parsed(checkin)["response"]["action"], "CHECKIN");

  auto rotate = run.Send({"rotate", "--secret-env", "NEW_PASSWORD=n3w s3cret", "--json"});
  EXPECT_EQ(rotate.status, 0) << rotate.out;
  EXPECT_EQ(parsed(rotate)["response"]["credential"],
            "{\"username\":\"demo-user\",\"password\":\"n3w s3cret\"}\n");
  EXPECT_EQ(run.BrokerLog().find("n3w s3cret"), std::string::npos) << "a sealed value reached the log";

  auto verify = run.Send({"verify", "--secret-env", "PASSWORD=fine", "--env", "ACCOUNT=bob"});
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_TRUE(LinesMatch(
      "VERIFICATION demo/password sent to ...\n...\n  credential    the password of bob works", verify.out))
      << verify.out;

  auto scan = run.Send({"scan", "--json"});
  ASSERT_EQ(scan.status, 0) << scan.out;
  const std::filesystem::path output = parsed(scan)["response"]["filename"].get<std::string>();
  EXPECT_EQ(output.parent_path(), run.Dir() / "cache");
  EXPECT_TRUE(std::filesystem::exists(output));

  auto upload = run.Send({"upload"});
  EXPECT_EQ(upload.status, 0) << upload.out;
  EXPECT_TRUE(
      LinesMatch("UPLOAD " + output.string() +
                     " sent to devcloud-broker-1 as ...\n"
                     "...\n"
                     "  status        SUCCESS\n"
                     "arrived at the storage endpoint:\n"
                     "  field         key = scans/....json\n"
                     "...\n"
                     "  file          " +
                     output.filename().string() +
                     " (... bytes)\n"
                     "    {\"host\":\"...\",\"accounts\":[{\"name\":\"demo-user\",\"enabled\":true},...]}",
                 upload.out))
      << upload.out;
  EXPECT_FALSE(std::filesystem::exists(output)) << "the broker deletes what it uploaded";

  auto again = run.Send({"upload"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.out.find("nothing to upload: send a scan first"), std::string::npos) << again.out;
}

// A request the broker cannot open gets no answer, an expired one is refused, and a failing
// script's error output comes back both in the response and at the error log address.
TEST(DevcloudSend, WrongKeyExpiryAndScriptFailureExitWithOne) {
  CloudRun run;
  auto wrongKey = run.Send({"checkout", "--wrong-key", "--wait", "3"});
  EXPECT_EQ(wrongKey.status, 1);
  EXPECT_TRUE(LinesMatch("CHECKOUT demo/admin sent to devcloud-broker-1 as ...\nno response within 3 s",
                         wrongKey.out))
      << wrongKey.out;
  EXPECT_NE(run.BrokerLog().find("msg=\"Error retrieving broker request\" error=\"decrypt payload: "),
            std::string::npos)
      << run.BrokerLog();

  auto expired = run.Send({"checkin", "--expiry", "30"});
  EXPECT_EQ(expired.status, 1);
  EXPECT_TRUE(
      LinesMatch("  status        FAIL\n"
                 "  error_reason  MESSAGE_EXPIRED\n"
                 "  error_detail  Requested action not executed because request expires in 30 seconds, but "
                 "the action is expected to take 60 seconds to complete.",
                 expired.out))
      << expired.out;
  // With a script time limit that fits, the same lifetime is enough.
  EXPECT_EQ(run.Send({"checkin", "--expiry", "30", "--timeout", "10"}).status, 0);

  auto failed = run.Send({"checkout", "--env", "ACCOUNT=locked", "--json"});
  EXPECT_EQ(failed.status, 1);
  const auto j = parsed(failed);
  EXPECT_EQ(j["response"]["status"], "FAIL");
  EXPECT_EQ(j["response"]["error_reason"], "COMMAND_EXECUTION");
  EXPECT_EQ(j["response"]["error_detail"], "account locked is locked\n");
  EXPECT_EQ(j["error_log"], "account locked is locked\n");
}

// With no broker subscribed the server drops a request: send tries again for its publish time
// limit, then says so instead of waiting for an answer that cannot come.
TEST(DevcloudSend, NoSubscribedBrokerIsToldAfterThePublishLimit) {
  CloudRun run;
  run.Broker().Stop();
  auto orphan = run.Send({"checkout"});
  EXPECT_EQ(orphan.status, 1);
  EXPECT_NE(orphan.out.find("no subscriber took it within the time limit"), std::string::npos) << orphan.out;
}

TEST(DevcloudSend, MisuseIsToldPlainly) {
  TempDir tmp;
  auto noCloud = RunDevcloud(tmp.Path(), {"send", (tmp / "none").string(), "checkout"});
  EXPECT_EQ(noCloud.status, 1);
  EXPECT_NE(noCloud.out.find("no local cloud in " + (tmp / "none").string()), std::string::npos)
      << noCloud.out;
  auto unknown = RunDevcloud(tmp.Path(), {"send", tmp.Path().string(), "delete"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.out.find("unknown request kind \"delete\""), std::string::npos) << unknown.out;
  EXPECT_EQ(RunDevcloud(tmp.Path(), {"send", tmp.Path().string(), "scan", "--expiry", "soon"}).status, 2);
  EXPECT_EQ(RunDevcloud(tmp.Path(), {"bench"}).status, 2);

  // A broker with another token: the cloud says so, and send has no client to seal for.
  CloudRun run({{"HALVERN_BROKER_AUTH_TOKEN", "not-this-clouds"}}, false);
  auto second = RunDevcloud(tmp.Path(), {"up", run.Dir().string()});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.out.find("a local cloud already runs in " + run.Dir().string()), std::string::npos)
      << second.out;
  EXPECT_TRUE(run.Cloud().WaitForLog("bootstrap refused (401): the broker's token is not this cloud's"))
      << run.CloudLog();
  auto unregistered = run.Send({"checkout"});
  EXPECT_EQ(unregistered.status, 1);
  EXPECT_NE(unregistered.out.find("no broker has bootstrapped with the local cloud in"), std::string::npos)
      << unregistered.out;
}

}  // namespace
}  // namespace halvern::testing
