// What the broker logs, in the JSON format and at debug level, over requests that carry every kind
// of secret: sealed environment values, a checked-out credential, a pre-signed error log address
// and a pre-signed upload target with its form fields.
#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>

#include "e2e_fixture.h"
#include "support/https_server.h"

namespace halvern::testing {
namespace {

TEST_F(BrokerE2E, NoSecretReachesTheJsonLogs) {
  HttpsServer targets(cloud_.CA().Issue("storage"));
  // The handlers run on the server's own threads, so both texts are shared with the test body and
  // are touched only with mu held.
  std::mutex mu;
  std::string errorLog, uploadForm;
  targets.Raw().Put("/errors", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    errorLog = req.body;
    res.status = 200;
  });
  targets.Raw().Post("/bucket", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // One line for each form part, so the test can later search the text for a field value the
    // broker sent.
    for (const auto& [name, part] : req.files) uploadForm += name + "=" + part.content + "\n";
    // The target refuses the form, which makes the upload fail after its secrets have been used
    // and sends the broker down its error path.
    res.status = 403;
    res.set_content("<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>",
                    "application/xml");
  });
  targets.Start();

  const std::string credential = RandomText("password");
  const std::string errorSignature = RandomText("error-signature");
  const std::string errorCredential = RandomText("error-credential");
  const std::string uploadSignature = RandomText("upload-signature");
  const std::string policy = RandomText("policy");
  const std::string fieldSignature = RandomText("field-signature");
  // Registered before the broker starts, so they are already listed if an ASSERT ends the test
  // early. The sealed value joins them once there is a client to seal it for.
  extraSecrets_ = {credential, errorSignature, errorCredential, uploadSignature, policy, fieldSignature};

  // printf '%s' adds no newline, so the script's output equals the credential exactly.
  broker_.WriteScript("checkout", R"(printf '%s' "$SECRET")");
  // echo ends its text with a newline, which is why the checks below expect "vault said no\n". The
  // non-zero exit is what turns the answer into Fail.
  broker_.WriteScript("fails", "echo 'vault said no' >&2\nexit 4");
  broker_.WriteScript("inventory", R"(printf '{"hosts":1}' > "$BROKER_INJECTED_SCAN_OUTPUT_PATH")");
  BrokerConfig config = brokerConfig({"checkout", "fails"});
  config.scans.push_back({"inventory", "inventory"});
  start(config, {{"HALVERN_BROKER_LOG_FORMAT", "json"}, {"HALVERN_BROKER_LOG_LEVEL", "debug"}});
  const IssuedClient client = waitSubscribed(0);

  const std::string sealed = cloud_.SealEnvironmentValue(client, credential);
  // The sealed text counts as a secret too, not just the value inside it.
  extraSecrets_.push_back(sealed);
  // The credential coming back shows that the broker opened the sealed value and handed it to the
  // script as SECRET, so it held the plain text while it was logging.
  EXPECT_EQ(expectAnswered(client,
                           checkout("e2e-checkout", "checkout", 20,
                                    R"(,"encrypted_environment":{"SECRET":")" + sealed + R"("})"),
                           "e2e-checkout")
                .credential,
            credential);

  const std::string errorURL =
      targets.Url("/errors") + "?X-Amz-Credential=" + errorCredential + "&X-Amz-Signature=" + errorSignature;
  ASSERT_TRUE(
      cloud_
          .SendRequest(client, checkout("e2e-fails", "fails", 20, R"(,"errorLogUrl":")" + errorURL + R"(")"))
          .has_value());
  auto failed = cloud_.WaitResponse("e2e-fails");
  ASSERT_TRUE(failed.has_value()) << failed.error().Text();
  EXPECT_EQ(failed->response.status, model::Status::Fail);
  EXPECT_EQ(failed->response.errorDetail, "vault said no\n");

  const auto scanned = expectAnswered(
      client,
      R"({"messageId":"e2e-scan","category":"scan","scan":{"resourceType":"local","name":"inventory","action":"SCAN","timeout":20}})",
      "e2e-scan");
  // The upload request below is built from this name, so there is no point in going on without it.
  ASSERT_FALSE(scanned.response.filename.empty());
  // Three secrets travel here by two routes: one signature in the query of the address, the policy
  // and the other signature as form fields.
  const std::string upload =
      R"({"messageId":"e2e-upload","category":"upload","upload":{"action":"UPLOAD","filename":")" +
      scanned.response.filename + R"(","outputUrl":{"url":")" + targets.Url("/bucket") +
      "?X-Amz-Signature=" + uploadSignature + R"(","fields":{"key":"scan.json","policy":")" + policy +
      R"(","x-amz-signature":")" + fieldSignature + R"("}}}})";
  ASSERT_TRUE(cloud_.SendRequest(client, upload).has_value());
  auto refused = cloud_.WaitResponse("e2e-upload");
  ASSERT_TRUE(refused.has_value()) << refused.error().Text();
  EXPECT_EQ(refused->response.status, model::Status::Fail);

  expectStopsCleanlyOn(SIGTERM);
  {
    std::lock_guard lock(mu);
    // Proof that the pre-signed address was really used; a secret missing from the logs of a
    // request that never ran would show nothing.
    EXPECT_EQ(errorLog, "vault said no\n");
    EXPECT_NE(uploadForm.find(policy), std::string::npos) << "the form fields went to the target";
  }
  // Each record must be one whole JSON object on one line; a raw line break inside a value would
  // split it and fail here.
  for (const auto& line : broker_.Lines()) {
    EXPECT_TRUE(line.starts_with("{\"time\":") && line.ends_with("}")) << line;
  }
  EXPECT_EQ(broker_.Stdout(), broker_.LogFileText());
  // TearDown looks for every secret in all of it.
}

}  // namespace
}  // namespace halvern::testing
