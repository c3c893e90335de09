/*
 * Tests a single script download against a local HTTPS server: the request, the status check, the
 * copy into the cache, the digest comparison and the file mode. The fixture registers one route
 * per kind of answer, and each failure test checks the error text, whether a cause is attached and
 * what remains in the cache directory. The two slow-body tests run their own server, whose handler
 * holds the body back until the client's time limit ends the exchange.
 */
#include "script/retriever.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "model/broker_error.h"
#include "script_server.h"
#include "support/peer_process.h"

namespace halvern::script {
namespace {

using testing::ScriptStorage;
using testing::Sha512Hex;

const std::string kScript = "#!/bin/sh\necho checked out\n";

// Runs Download and gives the BrokerError it throws (or fails the test).
model::BrokerError downloadError(const Retriever& retriever, const std::string& dest,
                                 const std::string& url) {
  try {
    retriever.Download(dest, url);
  } catch (const model::BrokerError& e) {
    EXPECT_EQ(e.Status(), model::Status::Fail);
    EXPECT_EQ(e.Reason(), model::ErrorReason::ActionScriptRetrieval);
    return e;
  }
  ADD_FAILURE() << "no error for " << url;
  return model::BrokerError("", model::Status::Fail, model::ErrorReason::None);
}

class RetrieverTest : public ::testing::Test {
 protected:
  RetrieverTest() {
    auto body = [] { return kScript; };
    storage_.Serve("/plain", body);
    storage_.Serve("/digest", body, Sha512Hex(kScript));
    std::string upper = Sha512Hex(kScript);
    // The calculated digest is compared without regard to case, so an upper-case one has to pass.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    storage_.Serve("/upper", body, upper);
    storage_.Serve("/wrong", body, Sha512Hex("something else"));
    // A digest in another notation is not converted. It is compared as it stands, and so ends in
    // the same mismatch error as "/wrong".
    storage_.Serve(
        "/base64", body,
        "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==");
    storage_.Serve("/empty-digest", body, "");
    // A success status other than 200, to show that success in general is not enough.
    storage_.Serve("/204", body, {}, 204);
    storage_.Serve(
        "/500", [] { return std::string("boom"); }, {}, 500);
    storage_.Start();
  }

  std::string dest(const std::string& name = "aws-admin-p1-CHECKOUT-3.ps1") const {
    return (storage_.CacheDir() / name).string();
  }

  ScriptStorage storage_;
  // Built from the server's client, so it must stay declared after storage_.
  Retriever retriever_{storage_.Client()};
};

TEST_F(RetrieverTest, DownloadsVerifiesAndMakesExecutable) {
  for (const char* path : {"/plain", "/digest", "/upper", "/empty-digest"}) {
    // path + 1 skips the slash, so "/plain" is stored as "splain" and each route gets its own
    // file.
    std::string file = dest(std::string("s") + (path + 1));
    retriever_.Download(file, storage_.Url(path));
    EXPECT_EQ(halvern::testing::ReadFile(file), kScript) << path;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755) << path;
  }
  EXPECT_EQ(storage_.Cached().size(), 4u) << "no temporary file is left behind";
}

TEST_F(RetrieverTest, ReplacesAnExistingFile) {
  // The old file differs in content, so a download that skipped an existing target would be
  // noticed. Whether a cached copy may be used is the resolvers' decision.
  halvern::testing::WriteFile(dest(), "old draft", 0644);
  retriever_.Download(dest(), storage_.Url("/digest"));
  EXPECT_EQ(halvern::testing::ReadFile(dest()), kScript);
}

TEST_F(RetrieverTest, DigestMismatchDeletesTheFile) {
  for (const char* path : {"/wrong", "/base64"}) {
    auto e = downloadError(retriever_, dest(), storage_.Url(path));
    // The message puts the calculated digest first and the announced one second, then the target
    // path, not the name of a temporary file.
    EXPECT_TRUE(
        e.Message().starts_with("Calculated hash: " + Sha512Hex(kScript) + " does not match checksum: "))
        << e.Message();
    EXPECT_TRUE(e.Message().ends_with(" of downloaded command script: " + dest())) << e.Message();
    // No underlying operation failed, so there is no cause to attach; the same holds for a refused
    // status below.
    EXPECT_EQ(e.Cause(), nullptr);
    EXPECT_TRUE(storage_.Cached().empty()) << path;
  }
}

TEST_F(RetrieverTest, StatusOtherThan200Fails) {
  // The existing file shows that a refused status neither deletes nor overwrites what was cached.
  halvern::testing::WriteFile(dest(), "cached before", 0755);
  for (auto [path, code] : {std::pair{"/204", 204}, std::pair{"/500", 500}}) {
    auto e = downloadError(retriever_, dest(), storage_.Url(path));
    EXPECT_EQ(e.Message(), "Unable to download permission script: " + storage_.Url(path) +
                               ". HTTP GET failed with status code: " + std::to_string(code) + ".");
    EXPECT_EQ(e.Cause(), nullptr);
  }
  EXPECT_EQ(halvern::testing::ReadFile(dest()), "cached before")
      << "a failure before the body leaves the cache alone";
  EXPECT_EQ(storage_.Cached().size(), 1u);
}

TEST_F(RetrieverTest, ExchangeFailures) {
  // A free port has no listener, so the connection fails before there is a status to report.
  std::string closed = "https://127.0.0.1:" + std::to_string(halvern::testing::FreeLoopbackPort()) + "/x";
  auto unreachable = downloadError(retriever_, dest(), closed);
  EXPECT_TRUE(unreachable.Message().starts_with("Unable to download permission script: " + closed +
                                                ". Unexpected exception caught with message: GET \""))
      << unreachable.Message();
  EXPECT_TRUE(unreachable.Message().ends_with(".")) << unreachable.Message();
  EXPECT_NE(unreachable.Cause(), nullptr);

  std::string plain = "http" + storage_.Url("/digest").substr(5);
  auto insecure = downloadError(retriever_, dest(), plain);
  EXPECT_NE(insecure.Message().find("unsupported protocol scheme \"http\""), std::string::npos)
      << insecure.Message();

  // The URL cannot be parsed, so the failure comes while the request is built and has its own
  // message prefix.
  auto unusable = downloadError(retriever_, dest(), "::bad url");
  EXPECT_TRUE(unusable.Message().starts_with("build request for ::bad url: ")) << unusable.Message();
  ASSERT_NE(unusable.Cause(), nullptr);
  EXPECT_TRUE(storage_.Cached().empty());
}

TEST_F(RetrieverTest, MissingCacheDirectoryFailsToCreate) {
  // The parent folder does not exist, and the download must report that instead of creating it.
  // The system's own error text closes the message.
  std::string file = (storage_.Dir() / "no-such-dir" / "s.ps1").string();
  auto e = downloadError(retriever_, file, storage_.Url("/digest"));
  EXPECT_EQ(e.Message(), "create file " + file + ": No such file or directory");
  EXPECT_NE(e.Cause(), nullptr);
}

// The one test that waits out the shared client's 5-second limit: a body that stalls.
TEST(RetrieverSlowBody, BodyCutShortByTheTimeLimitLeavesNoFile) {
  ScriptStorage storage;
  std::atomic<bool> stop{false};
  storage.Raw().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      sink.write("#!/bin/sh\n", 10);
      // Up to 400 pauses of 25 ms make 10 seconds, twice the client's limit, so the client gives
      // up first. The 10 bytes written before show that a started file is removed again.
      for (int i = 0; i < 400 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      sink.done();
      return true;
    });
  });
  storage.Start();
  Retriever retriever(storage.Client());
  // Guards the premise of the test: with another limit the pauses above might end before the
  // time-out.
  ASSERT_EQ(retriever.client.TimeLimit(), httpclient::kExchangeTimeLimit);
  std::string file = (storage.CacheDir() / "slow.sh").string();
  auto e = downloadError(retriever, file, storage.Url("/slow"));
  // Lets the handler leave its loop at the next pause instead of running the full time while the
  // server shuts down.
  stop = true;
  EXPECT_TRUE(e.Message().starts_with("write file " + file + ": ")) << e.Message();
  ASSERT_NE(e.Cause(), nullptr);
  // The message tells which step failed and the cause tells why, so the time-out has to be looked
  // up in the cause.
  EXPECT_TRUE(e.Cause()->Is(util::ErrorKind::Timeout));
  EXPECT_TRUE(storage.Cached().empty());
}

// The answer's head arrives and then nothing: the time limit cuts the body short, so the copy is
// what failed, not the exchange.
TEST(RetrieverSlowBody, BodyThatNeverStartsIsAWriteFailure) {
  ScriptStorage storage;
  std::atomic<bool> stop{false};
  storage.Raw().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      // 400 pauses of 5 ms make 2 seconds, well beyond the 300 ms the client gets below, and no
      // byte is written in that time.
      for (int i = 0; i < 400 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      sink.done();
      return true;
    });
  });
  storage.Start();
  Retriever retriever(storage.Client(std::chrono::milliseconds(300)));
  std::string file = (storage.CacheDir() / "stall.sh").string();
  auto e = downloadError(retriever, file, storage.Url("/stall"));
  stop = true;
  EXPECT_TRUE(e.Message().starts_with("write file " + file + ": ")) << e.Message();
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_TRUE(e.Cause()->Is(util::ErrorKind::Timeout));
  EXPECT_TRUE(storage.Cached().empty());
}

}  // namespace
}  // namespace halvern::script
