/*
 * Runs the scan, upload and default action executors, then the dispatcher that chooses among them,
 * against real shell scripts in a temporary folder and a local HTTPS server. One fixture holds the
 * cache directory, a command executor that records time limits and a fixed clock, so expected scan
 * output names can be written out in full. The upload fixture builds on it with a server and a
 * client that gets the test CA's certificate. Outcomes come back in three ways, and the tests keep
 * them apart: a script's exit code in an ordinary result, a thrown BrokerError, and an error value
 * from the dispatcher.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "executor/default_action_executor.h"
#include "executor/request_executor.h"
#include "executor/scan_action_executor.h"
#include "executor/upload_action_executor.h"
#include "model/broker_error.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "util/fake_clock.h"

namespace halvern::executor {
namespace {

namespace fs = std::filesystem;
using halvern::testing::LogCapture;

// Remembers the time limit of each run and runs the command for real.
class RecordingExecutor : public CommandExecutor {
 public:
  model::ExecutionResult Execute(const util::Context& ctx, const std::string& command,
                                 const model::StringMap& env, std::int64_t timeoutSeconds) const override {
    // Recorded before the run, so the entry is there however the command ends.
    timeouts.push_back(timeoutSeconds);
    return CommandExecutor::Execute(ctx, command, env, timeoutSeconds);
  }
  // Mutable because Execute is const. There is one entry per started command, so the size also
  // shows whether a refused request ran anything.
  mutable std::vector<std::int64_t> timeouts;
};

// A command builder that hands out a fixed command line and counts its calls.
class FixedCommand : public script::CommandRetriever {
 public:
  explicit FixedCommand(std::string command) : command_(std::move(command)) {}
  // The request is ignored: which instance was asked shows through its output and its call count.
  util::Result<std::string> GetCommand(const model::Request&) const override {
    ++calls;
    return command_;
  }
  mutable int calls = 0;

 private:
  std::string command_;
};

// Returns a copy of the BrokerError that fn throws. If nothing is thrown, the test is marked as
// failed but goes on with an empty error, so the caller's comparisons still run. An exception of
// another type is not caught here.
template <typename Fn>
model::BrokerError brokerErrorOf(Fn fn) {
  try {
    fn();
  } catch (const model::BrokerError& e) {
    return e;
  }
  ADD_FAILURE() << "no BrokerError";
  return model::BrokerError("", model::Status::Success, model::ErrorReason::None);
}

// Leaves the category at the model's default. A timeout of 0 means the request sets no limit of
// its own.
model::Request checkout(std::int64_t timeout) {
  model::Request r;
  r.messageID = "m-1";
  r.permission = model::PermissionRequest{.action = "checkout", .scriptTimeout = timeout};
  return r;
}

// The default message ID has a colon on purpose: only the part before it, "abc", shows up in the
// output file name.
model::Request scan(const std::string& messageID = "abc:def") {
  model::Request r;
  r.messageID = messageID;
  r.category = "scan";
  r.scan = model::ScanRequest{.name = "db", .resourceType = "pg", .action = "scan"};
  return r;
}

// The executors under test work on cmdExec_ itself, which is why a test can read the recorded
// limits from it afterwards. dir_ is declared first because the constructor body and the helpers
// build their paths from it.
class ExecutorsTest : public ::testing::Test {
 protected:
  ExecutorsTest() { fs::create_directories(cache()); }
  std::string cache() const { return (dir_.Path() / "cache").string(); }
  // The file is executable and names its interpreter, so the returned path can serve as the whole
  // command line.
  std::string script(const std::string& name, const std::string& body) {
    halvern::testing::WriteFile(dir_ / name, "#!/bin/sh\n" + body + "\n", 0755);
    return (dir_ / name).string();
  }

  halvern::testing::TempDir dir_;
  RecordingExecutor cmdExec_;
  // 2024-03-01T15:45:00Z
  util::FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1709307900))};
};

TEST_F(ExecutorsTest, DefaultExecutorUsesTheRequestTimeLimitAndVariables) {
  DefaultActionExecutor exec(cmdExec_);
  model::Request request = checkout(0);
  // Request variables travel base64-encoded; the script must see the decoded text.
  request.environment = {{"GREETING", "aGVsbG8="}};  // "hello"
  auto result = exec.ExecuteResourceAction(request, script("c.sh", "echo \"$GREETING\"; exit 4"));
  EXPECT_EQ(result.exitCode, 4);
  EXPECT_EQ(result.stdOut, "hello\n");
  exec.ExecuteResourceAction(checkout(300), script("ok.sh", "true"));
  // A limit of 0 becomes 60 seconds, while 300 is passed on unchanged.
  EXPECT_EQ(cmdExec_.timeouts, (std::vector<std::int64_t>{60, 300}));
}

TEST_F(ExecutorsTest, ScanReportsTheAbsoluteOutputPath) {
  ScanActionExecutor exec(cache(), cmdExec_, clock_);
  model::Request request = scan();
  // The request sets the very variable that tells the script where to write. The executor's own
  // value has to win, or the script would write elsewhere and the expected file would be missing.
  request.environment = {{"BROKER_INJECTED_SCAN_OUTPUT_PATH", "L2V0Yy9wYXNzd2Q="}};  // replaced
  auto result = exec.ExecuteResourceAction(
      request, script("s.sh", "echo '{}' > \"$BROKER_INJECTED_SCAN_OUTPUT_PATH\""));
  // The name is built from resource type "pg", name "db", action "scan", message ID "abc:def" cut
  // to "abc", and the clock's time as 20240301T154500Z.
  std::string expected = (fs::path(cache()) / "pg-db-scan-abc-20240301T154500Z-out.json").string();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.outputFilename, expected);
  EXPECT_EQ(halvern::testing::ReadFile(expected), "{}\n");
}

TEST_F(ExecutorsTest, ScanOutputPathIsAbsoluteForARelativeCache) {
  fs::path relative = fs::relative(cache(), fs::current_path());
  ScanActionExecutor exec(relative.string(), cmdExec_, clock_);
  // The script creates the file through its variable and the check below looks it up by the
  // reported name, so both must lead to the same place.
  auto result =
      exec.ExecuteResourceAction(scan(), script("s.sh", "touch \"$BROKER_INJECTED_SCAN_OUTPUT_PATH\""));
  EXPECT_TRUE(fs::path(result.outputFilename).is_absolute()) << result.outputFilename;
  EXPECT_TRUE(fs::exists(result.outputFilename));
}

// A script that succeeds without writing its file is a BrokerError, but one that exits with an
// error is an ordinary result with no output name, so its exit code reaches the caller.
TEST_F(ExecutorsTest, ScanFailures) {
  ScanActionExecutor exec(cache(), cmdExec_, clock_);
  std::string expected = (fs::path(cache()) / "pg-db-scan-abc-20240301T154500Z-out.json").string();
  auto missing = brokerErrorOf([&] { exec.ExecuteResourceAction(scan(), script("n.sh", "true")); });
  EXPECT_EQ(missing.Message(),
            "Scan script completed successfully but expected output file does not exist: " + expected);
  EXPECT_EQ(missing.Reason(), model::ErrorReason::CommandExecution);

  auto failed = exec.ExecuteResourceAction(scan(), script("f.sh", "exit 2"));
  EXPECT_EQ(failed.exitCode, 2);
  EXPECT_EQ(failed.outputFilename, "");

  model::Request rotate;
  rotate.messageID = "m-9";
  rotate.category = "rotate";
  // The action says scan, but the request has no scan part to build a file name from.
  rotate.rotate = model::RotateRequest{.action = "scan"};
  EXPECT_EQ(brokerErrorOf([&] { exec.ExecuteResourceAction(rotate, "true"); }).Message(),
            "Invalid broker scan request received. Unable to get output filename for request: m-9");

  model::Request escaping = scan();
  // The name becomes part of the output path, so these steps upwards would lead out of the cache.
  escaping.scan->name = "../../tmp";
  auto unsafe = brokerErrorOf([&] { exec.ExecuteResourceAction(escaping, script("x.sh", "true")); });
  EXPECT_TRUE(unsafe.Message().starts_with("Invalid broker scan request received. Unsafe output filename"))
      << unsafe.Message();
  // The two entries are the scripts "true" and "exit 2"; the rotate request was also stopped
  // before its command started.
  EXPECT_TRUE(cmdExec_.timeouts.size() == 2) << "the unsafe scan never ran";
}

class UploadTest : public ExecutorsTest {
 protected:
  UploadTest() : ca_(dir_.Path() / "ca"), server_(ca_.Issue("storage")) {
    server_.Raw().Post("/ok", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server_.Raw().Post("/denied", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_content("<Error/>", "application/xml");
    });
    server_.Start();
    // The server's certificate comes from the test CA, so the client has to be told to accept that
    // CA.
    httpclient::Client::Settings settings;
    settings.tls = httpclient::CustomTLSConfig(ca_.CertPath().string());
    exec_ = std::make_unique<UploadActionExecutor>(
        std::make_shared<Uploader>(httpclient::Client::WithSettings(std::move(settings))), cache());
  }

  // The file is passed on as given and need not exist, which lets tests ask for missing or
  // forbidden paths.
  model::Request upload(const std::string& file, const std::string& path = "/ok") {
    model::Request r;
    r.messageID = "up-1";
    r.category = "upload";
    r.upload = model::UploadRequest{
        .action = "upload",
        .filename = file,
        .outputURL = model::PreSignedOutputData{.url = server_.Url(path), .fields = {{"key", "k"}}}};
    return r;
  }
  std::string output(const std::string& name = "pg-db-scan-abc-20240301T154500Z-out.json") {
    std::string path = (fs::path(cache()) / name).string();
    halvern::testing::WriteFile(path, "{}");
    return path;
  }

  // ca_ must stay ahead of server_: members are initialised in this order, and the server's
  // certificate is issued by the CA.
  halvern::testing::TestCA ca_;
  halvern::testing::HttpsServer server_;
  std::unique_ptr<UploadActionExecutor> exec_;
};

TEST_F(UploadTest, UploadedFileIsDeleted) {
  std::string file = output();
  // The command is empty because an upload runs no script; the executor was built without a
  // command executor.
  auto result = exec_->ExecuteResourceAction(upload(file), "");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.stdOut, "");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(server_.Requests(), 1);
}

// A scan may take long to make again: the file of a failed upload stays for another upload.
TEST_F(UploadTest, FailedUploadKeepsTheFileForAnotherUpload) {
  std::string file = output();
  auto e = brokerErrorOf(
      [&] { exec_->ExecuteResourceAction(upload(file, "/denied?X-Amz-Signature=s3cr3t"), ""); });
  // The query of a pre-signed URL carries its signature, so the message keeps the path and
  // replaces the whole query.
  EXPECT_EQ(e.Message(),
            "Failed to upload file: " + file + " to pre-signed URL: " + server_.Url("/denied") + "?REDACTED");
  EXPECT_EQ(e.Reason(), model::ErrorReason::CommandExecution);
  // An answer with status 403 leaves no underlying error to attach, unlike the file that cannot be
  // opened further down.
  EXPECT_EQ(e.Cause(), nullptr);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(exec_->ExecuteResourceAction(upload(file), "").exitCode, 0) << "the retry sends the kept file";
  EXPECT_FALSE(fs::exists(file));

  // Capturing starts here so that only the upload of the already deleted file is looked at.
  LogCapture logs;
  auto again = brokerErrorOf([&] { exec_->ExecuteResourceAction(upload(file), ""); });
  EXPECT_TRUE(again.Message().starts_with("Failed to upload file: ")) << again.Message();
  ASSERT_NE(again.Cause(), nullptr);
  EXPECT_TRUE(again.Cause()->Text().starts_with("open file ")) << again.Cause()->Text();
  EXPECT_FALSE(logs.Find("unable to delete output file")) << "an absent file is not a deletion failure";
}

// Kept outputs go after a day; anything else in the cache stays.
TEST_F(UploadTest, StaleScanOutputsAreRemoved) {
  // Both scan names carry dates from 2024, yet only this one goes: age is taken from the last
  // write time, not from the name.
  const std::string stale = output("pg-db-scan-old-20240301T154500Z-out.json");
  const std::string fresh = output("pg-db-scan-new-20240302T154500Z-out.json");
  // As old as the stale output, so only its name keeps it.
  const std::string script = output("aws-admin-p-1-CHECKOUT-3.ps1");
  const auto dayAndAMinute = std::chrono::hours(24) + std::chrono::minutes(1);
  fs::last_write_time(stale, fs::file_time_type::clock::now() - dayAndAMinute);
  fs::last_write_time(script, fs::file_time_type::clock::now() - dayAndAMinute);
  RemoveStaleScanOutputs(cache());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(script));
}

TEST_F(UploadTest, OnlyScanOutputInTheCacheIsUploadedOrDeleted) {
  std::string outside = (dir_.Path() / "pg-db-scan-abc-20240301T154500Z-out.json").string();
  halvern::testing::WriteFile(outside, "secret");
  std::string wrongName = output("aws-admin-p-1-CHECKOUT-3.ps1");
  // Begins with the cache directory as text but leads to the file outside it.
  std::string traversal = cache() + "/../pg-db-scan-abc-20240301T154500Z-out.json";
  // Name and folder both fit here; the file is refused because it is a link to one outside.
  fs::create_symlink(outside, fs::path(cache()) / "pg-db-scan-lnk-20240301T154500Z-out.json");
  std::string link = (fs::path(cache()) / "pg-db-scan-lnk-20240301T154500Z-out.json").string();

  for (const std::string& file : {outside, wrongName, traversal, link, std::string("/etc/passwd")}) {
    auto e = brokerErrorOf([&] { exec_->ExecuteResourceAction(upload(file), ""); });
    EXPECT_EQ(e.Message(),
              "Refusing to upload file: " + file +
                  " for request: up-1: only scan output files in the cache directory may be uploaded.");
    EXPECT_EQ(e.Reason(), model::ErrorReason::CommandExecution);
  }
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(wrongName));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  // The refusal comes before anything is sent.
  EXPECT_EQ(server_.Requests(), 0);
}

TEST_F(UploadTest, MissingTargetOrFileName) {
  model::Request noTarget = upload(output());
  noTarget.upload->outputURL.reset();
  EXPECT_EQ(brokerErrorOf([&] { exec_->ExecuteResourceAction(noTarget, ""); }).Message(),
            "No pre-signed URL specified to upload scan results for request: up-1");
  EXPECT_EQ(brokerErrorOf([&] { exec_->ExecuteResourceAction(upload(""), ""); }).Message(),
            "No output filename specified to upload in request: up-1");
}

// The category selects who supplies the command, then the action type selects who runs it. The
// upload executor can be null because no request here reaches it.
TEST_F(ExecutorsTest, DispatchByCategoryThenActionType) {
  auto permission = std::make_shared<FixedCommand>(script("p.sh", "echo permission"));
  auto single = std::make_shared<FixedCommand>(script("s.sh", "touch \"$BROKER_INJECTED_SCAN_OUTPUT_PATH\""));
  auto uploads = std::make_shared<FixedCommand>("");
  auto defaultExec = std::make_shared<DefaultActionExecutor>(cmdExec_);
  auto scanExec = std::make_shared<ScanActionExecutor>(cache(), cmdExec_, clock_);
  RequestExecutor executor(DefaultCommandRetrievers(permission, single, uploads),
                           DefaultActionExecutors(defaultExec, scanExec, nullptr));

  EXPECT_EQ(executor.ExecuteRequest(checkout(0)).value().stdOut, "permission\n");
  model::Request scanRequest = scan();
  // Case and surrounding blanks must not matter when the category is looked up.
  scanRequest.category = "Scan ";
  EXPECT_NE(executor.ExecuteRequest(scanRequest).value().outputFilename, "")
      << "\"Scan \" is dispatched as scan";
  EXPECT_EQ(single->calls, 1);

  // Category "rotate" leads to the same retriever as a scan, while action " scan" is trimmed and
  // leads to the scan executor, which finds no scan part.
  model::Request rotateAsScan;
  rotateAsScan.messageID = "m-2";
  rotateAsScan.category = "rotate";
  rotateAsScan.rotate = model::RotateRequest{.action = " scan"};
  EXPECT_EQ(brokerErrorOf([&] { (void)executor.ExecuteRequest(rotateAsScan); }).Message(),
            "Invalid broker scan request received. Unable to get output filename for request: m-2");
  EXPECT_EQ(single->calls, 2) << "the script is resolved before the action type is looked at";

  // A table without an entry is an ordinary error, not a BrokerError.
  model::Request unknownCategory = checkout(0);
  unknownCategory.category = "reboot";
  auto noCategory = executor.ExecuteRequest(unknownCategory);
  ASSERT_FALSE(noCategory);
  EXPECT_EQ(noCategory.error().Text(), "no command retriever for action category \"reboot\"");
  model::Request unknownAction = checkout(0);
  // Action types are compared in upper case, hence "EXPLODE" in the message.
  unknownAction.permission->action = "explode";
  auto noAction = executor.ExecuteRequest(unknownAction);
  ASSERT_FALSE(noAction);
  EXPECT_EQ(noAction.error().Text(), "no action executor for action type \"EXPLODE\"");
  EXPECT_EQ(executor.actionExecutors.size(), 6u);
  EXPECT_EQ(executor.commandRetrievers.size(), 5u);
}

}  // namespace
}  // namespace halvern::executor
