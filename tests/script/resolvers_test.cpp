/*
 * Runs the downloading resolvers against a local script server and checks which file they return,
 * how many requests reached the server and what the cache directory holds afterwards. Permission
 * scripts are cached by version, with drafts kept apart from finals, and single-action scripts by
 * hash. The fixture's "/v" route numbers its answers, so a file's content tells which download
 * produced it. The last test lets ten threads race for one script and run it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "executor/command_executor.h"
#include "model/broker_error.h"
#include "script/external_resolver.h"
#include "script/remote_resolver.h"
#include "script_server.h"

namespace halvern::script {
namespace {

using testing::ScriptStorage;
using testing::Sha512Hex;

model::Request permissionRequest(std::int64_t version, bool draft, const std::string& url) {
  model::Request r;
  r.messageID = "msg-1";
  r.permission = model::PermissionRequest{.name = "admin",
                                          .id = "p-1",
                                          .resourceType = "aws",
                                          .action = "CHECKOUT",
                                          .draft = draft,
                                          .scriptURL = url,
                                          .version = version};
  return r;
}

// The hash ends up in the cache file name, as in "pg-db-scan-abc123". The category is a parameter
// so that a test can vary its spelling.
model::Request scanRequest(const std::string& hash, const std::string& url,
                           const std::string& category = "scan") {
  model::Request r;
  r.messageID = "msg-2";
  r.category = category;
  r.scan = model::ScanRequest{
      .name = "db", .resourceType = "pg", .action = "scan", .scriptURL = url, .hash = hash};
  return r;
}

// Gives the BrokerError message that fn throws (or fails the test).
template <typename Fn>
std::string errorOf(Fn fn) {
  try {
    fn();
  } catch (const model::BrokerError& e) {
    EXPECT_EQ(e.Reason(), model::ErrorReason::ActionScriptRetrieval);
    return e.Message();
  }
  ADD_FAILURE() << "nothing thrown";
  return {};
}

class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest() {
    // Each answer differs ("echo run 1", then "echo run 2"), which is how the draft test
    // recognises a fresh download.
    storage_.Serve("/v", [this] { return "#!/bin/sh\necho run " + std::to_string(++served_) + "\n"; });
    storage_.Start();
  }

  std::string cacheDir() const { return storage_.CacheDir().string(); }
  std::string cached(const std::string& name) const { return (storage_.CacheDir() / name).string(); }

  ScriptStorage storage_;
  // Atomic because the server's handler changes it outside the test's own thread.
  std::atomic<int> served_{0};
  // Initialized from storage_.Client(), so storage_ must stay declared above it.
  std::shared_ptr<const Retriever> retriever_ = std::make_shared<Retriever>(storage_.Client());
  model::ResourceAction ps1_{.source = "any", .extension = "ps1"};
};

TEST_F(ResolverTest, FinalVersionsAreDownloadedOnceAndKept) {
  ExternalResolver resolver(cacheDir(), retriever_);
  std::string v3 = resolver.GetScript(ps1_, permissionRequest(3, false, storage_.Url("/v")));
  EXPECT_EQ(v3, cached("aws-admin-p-1-CHECKOUT-3.ps1"));
  // Same version, same path, no second request: the existing file answers it. Version 4 below has
  // its own name and so is a miss, and version 3 stays beside it.
  EXPECT_EQ(resolver.GetScript(ps1_, permissionRequest(3, false, storage_.Url("/v"))), v3);
  EXPECT_EQ(storage_.Requests(), 1) << "a cached final version needs no network";

  std::string v4 = resolver.GetScript(ps1_, permissionRequest(4, false, storage_.Url("/v")));
  EXPECT_EQ(v4, cached("aws-admin-p-1-CHECKOUT-4.ps1"));
  EXPECT_EQ(storage_.Cached(),
            (std::vector<std::string>{"aws-admin-p-1-CHECKOUT-3.ps1", "aws-admin-p-1-CHECKOUT-4.ps1"}));
}

TEST_F(ResolverTest, DraftsAreFetchedAfreshUntilTheFinalExists) {
  ExternalResolver resolver(cacheDir(), retriever_);
  std::string draft = resolver.GetScript(ps1_, permissionRequest(5, true, storage_.Url("/v")));
  // The "-draft" marker goes before the extension, so the file still ends in ".ps1" and cannot
  // collide with the final of the same version.
  EXPECT_EQ(draft, cached("aws-admin-p-1-CHECKOUT-5-draft.ps1"));
  EXPECT_EQ(halvern::testing::ReadFile(draft), "#!/bin/sh\necho run 1\n");
  resolver.GetScript(ps1_, permissionRequest(5, true, storage_.Url("/v")));
  EXPECT_EQ(halvern::testing::ReadFile(draft), "#!/bin/sh\necho run 2\n") << "the draft is replaced";

  // The final is downloaded although a draft of version 5 is cached; a draft does not count as a
  // hit for it.
  resolver.GetScript(ps1_, permissionRequest(5, false, storage_.Url("/v")));
  EXPECT_EQ(storage_.Cached(), std::vector<std::string>{"aws-admin-p-1-CHECKOUT-5.ps1"})
      << "the final removes the draft";
  // Once the final exists, a draft request for the same version is an error instead of a fallback
  // to the final.
  EXPECT_EQ(errorOf([&] { resolver.GetScript(ps1_, permissionRequest(5, true, storage_.Url("/v"))); }),
            "Requested draft version: 5 of script: " + storage_.Url("/v") +
                ", but non-draft final version already exists on the broker.");
}

TEST_F(ResolverTest, FailedFinalDownloadKeepsTheDraft) {
  ExternalResolver resolver(cacheDir(), retriever_);
  resolver.GetScript(ps1_, permissionRequest(6, true, storage_.Url("/v")));
  // No handler is registered for "/missing", so the download fails. The draft may therefore be
  // removed only after the final has arrived, or a failed request would leave neither.
  EXPECT_THROW(resolver.GetScript(ps1_, permissionRequest(6, false, storage_.Url("/missing"))),
               model::BrokerError);
  EXPECT_EQ(storage_.Cached(), std::vector<std::string>{"aws-admin-p-1-CHECKOUT-6-draft.ps1"});
}

TEST_F(ResolverTest, MaximumSupportedVersion) {
  auto resolver = NewNumberResolver(cacheDir(), retriever_);
  // The source carries the limit as text, and the limit itself is included: version 3 passes with
  // maximum 3, version 4 is refused.
  model::ResourceAction max3{.source = "3", .extension = ""};
  EXPECT_EQ(resolver->GetScript(max3, permissionRequest(3, false, storage_.Url("/v"))),
            cached("aws-admin-p-1-CHECKOUT-3"))
      << "an empty extension adds no dot";
  EXPECT_EQ(errorOf([&] { resolver->GetScript(max3, permissionRequest(4, false, storage_.Url("/v"))); }),
            "Version: 4 of script: " + storage_.Url("/v") +
                " requested is greater than the maximum version: 3 supported by the broker.");
  // The limit must parse as a whole number: a word, a leading blank and an empty text are refused
  // and quoted unchanged in the message.
  for (const char* source : {"latest", " 3", ""}) {
    model::ResourceAction bad{.source = source};
    EXPECT_EQ(errorOf([&] { resolver->GetScript(bad, permissionRequest(1, false, storage_.Url("/v"))); }),
              "Invalid max supported version \"" + std::string(source) + "\" for action source");
  }
  EXPECT_EQ(storage_.Requests(), 1) << "refused versions are never downloaded";
}

TEST_F(ResolverTest, ExternalResolverNeedsAPermissionRequest) {
  ExternalResolver resolver(cacheDir(), retriever_);
  // A scan request carries no permission part, so there is nothing to name the file by, and the
  // resolver reports it with the message ID.
  EXPECT_EQ(errorOf([&] { resolver.GetScript(ps1_, scanRequest("h", storage_.Url("/v"))); }),
            "Expected permission request for external script resolution, request: msg-2");
}

TEST_F(ResolverTest, RemoteScriptsAreCachedByHash) {
  RemoteResolver resolver(cacheDir(), retriever_);
  model::ResourceAction sh{.source = "remote", .extension = "sh"};
  // The category " Scan " has to select the same mapper as "scan"; the next call uses the plain
  // spelling and hits the same file.
  std::string path = resolver.GetScript(sh, scanRequest("abc123", storage_.Url("/v"), " Scan "));
  EXPECT_EQ(path, cached("pg-db-scan-abc123.sh"));
  EXPECT_EQ(resolver.GetScript(sh, scanRequest("abc123", storage_.Url("/v"))), path);
  EXPECT_EQ(storage_.Requests(), 1);
  // The URL is unchanged, but another hash means another file name and so a second download.
  resolver.GetScript(sh, scanRequest("def456", storage_.Url("/v")));
  EXPECT_EQ(storage_.Requests(), 2);

  // Another category reads another part of the request, here rotate, while the name keeps the same
  // scheme: type, name, action, hash.
  model::Request rotate;
  rotate.messageID = "msg-3";
  rotate.category = "rotate";
  rotate.rotate = model::RotateRequest{
      .name = "db", .resourceType = "pg", .action = "rotate", .scriptURL = storage_.Url("/v"), .hash = "r1"};
  EXPECT_EQ(resolver.GetScript(sh, rotate), cached("pg-db-rotate-r1.sh"));

  EXPECT_EQ(errorOf([&] { resolver.GetScript(sh, permissionRequest(1, false, storage_.Url("/v"))); }),
            "No request mapper for category permission");
  // The category still says scan but its payload is gone, which must end in an error and not in an
  // access to the empty optional.
  model::Request noScan = scanRequest("x", storage_.Url("/v"));
  noScan.scan.reset();
  EXPECT_EQ(errorOf([&] { resolver.GetScript(sh, noScan); }),
            "Expected scan request for remote script resolution, request: msg-2");
}

TEST_F(ResolverTest, UnsafeFileNamesAreRefusedBeforeAnyDownload) {
  ExternalResolver external(cacheDir(), retriever_);
  RemoteResolver remote(cacheDir(), retriever_);
  // Each value would become part of the file name. "a/b", for example, would give
  // "pg-db-scan-a/b.ps1", a path into another folder; quotes and control characters would
  // interfere with the command line built from the path.
  for (const char* hash : {"../../etc/cron.d/x", "a/b", "a\\b", "..", "q\"uote", "q'uote", "line\nbreak",
                           "nul\x01", "x:stream"}) {
    std::string message = errorOf([&] { remote.GetScript(ps1_, scanRequest(hash, storage_.Url("/v"))); });
    EXPECT_TRUE(message.starts_with("Refusing script file name ")) << hash << ": " << message;
    EXPECT_NE(message.find("msg-2"), std::string::npos);
  }
  model::Request permission = permissionRequest(1, false, storage_.Url("/v"));
  permission.permission->name = "../admin";
  EXPECT_TRUE(
      errorOf([&] { external.GetScript(ps1_, permission); }).starts_with("Refusing script file name "));
  // The name is restored so that the resource type alone causes the refusal. It comes first in the
  // file name, so "/abs" would make the whole name look like an absolute path.
  permission.permission->name = "admin";
  permission.permission->resourceType = "/abs";
  EXPECT_TRUE(
      errorOf([&] { external.GetScript(ps1_, permission); }).starts_with("Refusing script file name "));
  // Zero requests shows that the name is checked before the network is used.
  EXPECT_EQ(storage_.Requests(), 0);
  EXPECT_TRUE(storage_.Cached().empty());
}

// Ten requests race for one missing script, served slowly in pieces so that the downloads
// overlap; every one of them must run the complete, verified script. The time limit is raised so
// that a loaded machine cannot turn the race into time-outs.
TEST(ResolverRace, ConcurrentRequestsNeverSeeAPartialScript) {
  ScriptStorage storage;
  std::string script = "#!/bin/sh\n";
  // The padding brings the script to 38914 bytes. At up to 4096 bytes per piece that takes at
  // least ten pieces with a pause of 2 ms before each, long enough for the downloads to overlap.
  for (int i = 0; i < 2000; ++i) script += "# padding line " + std::to_string(i) + "\n";
  // Must stay the last line: a truncated copy would consist of comments, exit with 0 and print
  // nothing, so the missing output gives it away.
  script += "echo complete\n";
  std::string digest = Sha512Hex(script);
  storage.Raw().Get("/race", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("x-amz-meta-sha512", digest);
    res.set_content_provider(script.size(), "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               size_t n = std::min<size_t>(length, 4096);
                               std::this_thread::sleep_for(std::chrono::milliseconds(2));
                               sink.write(script.data() + offset, n);
                               return true;
                             });
  });
  storage.Start();
  RemoteResolver resolver(storage.CacheDir().string(),
                          std::make_shared<Retriever>(storage.Client(std::chrono::seconds(60))));
  model::ResourceAction sh{.source = "remote", .extension = "sh"};
  executor::CommandExecutor exec;

  std::atomic<int> complete{0};
  // Each thread writes its own slot, so the vector needs no lock as long as it is not resized.
  std::vector<std::string> failures(10);
  std::vector<std::jthread> threads;
  threads.reserve(10);
  for (int t = 0; t < 10; ++t) {
    threads.emplace_back([&, t] {
      try {
        std::string path = resolver.GetScript(sh, scanRequest("race", storage.Url("/race")));
        auto result = exec.Execute(util::Context::Background(), "/bin/sh " + path, {}, 30);
        // The exit code alone would accept a truncated script, hence the checks of the output and
        // of the file's digest.
        if (result.exitCode == 0 && result.stdOut == "complete\n" &&
            testing::Sha512Hex(halvern::testing::ReadFile(path)) == digest) {
          ++complete;
        } else {
          failures[t] = "exit " + std::to_string(result.exitCode) + ": " + result.stdOut + result.stdErr;
        }
      } catch (const std::exception& e) {
        failures[t] = e.what();
      }
    });
  }
  // Destroying a jthread joins it. This has to come before the results are read.
  threads.clear();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(complete.load(), 10);
  // A single entry also means that no racing download left a temporary file behind.
  EXPECT_EQ(storage.Cached(), std::vector<std::string>{"pg-db-scan-race.sh"});
}

}  // namespace
}  // namespace halvern::script
