/*
 * Checks the providers that obtain the broker's authentication token, name and resources from
 * configuration or from generator scripts. Calls go from a provider through ProviderScriptRunner
 * and BootstrapExecutor to CommandExecutor, which runs a real script. The tests change config_
 * between calls on the same provider, so the configuration has to be read at each call. A failing
 * generator is an error for the token, but the name falls back to the host name and the resources
 * to an empty list, with the failure logged.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include "executor/auth_token.h"
#include "executor/bootstrap_executor.h"
#include "executor/command_executor.h"
#include "executor/name.h"
#include "executor/provider_script_runner.h"
#include "executor/resources.h"
#include "httpclient/client.h"
#include "model/broker_error.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace halvern::executor {
namespace {

using testing::LogCapture;

// Generator scripts are real shell scripts in a bootstrap scripts directory.
class ProvidersTest : public ::testing::Test {
 protected:
  ProvidersTest() : bootstrapExec_(config_, cmdExec_), runner_(bootstrapExec_) {
    config_.bootstrap.scriptsPath = dir_.Path().string();
  }

  // Writes an executable script printing out to stdout and err to stderr, exiting with code.
  std::string script(const std::string& name, const std::string& body) {
    // The bare name is returned, not the path, because the generator settings name a script within
    // scriptsPath.
    testing::WriteFile(dir_ / name, "#!/bin/sh\n" + body + "\n", 0755);
    return name;
  }

  // The order of these members matters: each executor is built from the ones above it, and members
  // are initialised in the order of declaration.
  testing::TempDir dir_;
  config::Config config_;
  CommandExecutor cmdExec_;
  BootstrapExecutor bootstrapExec_;
  ProviderScriptRunner runner_;
};

TEST_F(ProvidersTest, AuthTokenFromLiteralOrGenerator) {
  AuthTokenProvider provider(config_, runner_);
  // The prefix is one blank after TOKEN, followed by the two leading blanks of the value, which
  // makes three. The trailing blank is trimmed.
  config_.bootstrap.authenticationToken = "  abc.def ";
  EXPECT_EQ(provider.GetAuthToken(), "TOKEN   abc.def");

  // The literal token stays set here, so this call has both sources to choose from.
  config_.bootstrap.authenticationTokenGenerator = script("token.sh", "printf 'TOKEN t0k3n\\n'");
  EXPECT_EQ(provider.GetAuthToken(), "TOKEN t0k3n") << "the generator wins over the literal token";
  config_.bootstrap.authenticationTokenGenerator = script("bare.sh", "echo '  bare-token  '");
  EXPECT_EQ(provider.GetAuthToken(), "bare-token") << "no prefix is added to generated tokens";
}

TEST_F(ProvidersTest, AuthTokenFailures) {
  AuthTokenProvider provider(config_, runner_);
  try {
    provider.GetAuthToken();
    FAIL() << "no token configured";
  } catch (const model::BrokerError& e) {
    EXPECT_EQ(e.Message(), "No authentication token specified");
    EXPECT_EQ(e.Status(), model::Status::Fail);
    EXPECT_EQ(e.Reason(), model::ErrorReason::BrokerConfig);
  }

  // A literal token is present but does not stand in for a generator that fails: the error reaches
  // the caller, with the script's exit value and standard error in its message.
  config_.bootstrap.authenticationToken = "ignored";
  config_.bootstrap.authenticationTokenGenerator = script("fail.sh", "echo oops >&2; exit 2");
  try {
    provider.GetAuthToken();
    FAIL() << "the generator failed";
  } catch (const model::BrokerError& e) {
    EXPECT_EQ(
        e.Message(),
        "Authentication token script fail.sh failed with exit value 2. Standard error output: \noops\n");
    EXPECT_EQ(e.Reason(), model::ErrorReason::BrokerConfig);
  }

  config_.bootstrap.authenticationTokenGenerator = "missing.sh";
  EXPECT_THROW(provider.GetAuthToken(), model::BrokerError)
      << "a script that cannot start goes to the caller";
}

// A generator printing two lines gives a value that the client refuses to put into a header: the
// request is not sent, so the second line never becomes a header of the generator's choosing.
TEST_F(ProvidersTest, TwoLineTokenIsNeverSent) {
  testing::TestCA ca(dir_ / "ca");
  testing::HttpsServer service(ca.Issue("service"));
  service.Raw().Post("/bootstrap", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  service.Start();
  config_.bootstrap.authenticationTokenGenerator =
      script("two.sh", "printf 'TOKEN t0k3n\\nX-Injected: yes\\n'");
  const std::string token = AuthTokenProvider(config_, runner_).GetAuthToken();
  // Trimming takes the outer blanks and line breaks only. The inner line break survives, which the
  // rest of the test depends on.
  ASSERT_EQ(token, "TOKEN t0k3n\nX-Injected: yes");

  httpclient::Client::Settings settings;
  // The client trusts the server's issuer, so a failed exchange cannot be put down to the
  // certificate.
  settings.tls = httpclient::CustomTLSConfig(ca.CertPath().string());
  auto response =
      httpclient::Client::WithSettings(std::move(settings))
          .Do(httpclient::Request{.method = "POST",
                                  .url = service.Url("/bootstrap"),
                                  .headers = {{"Authorization", token}, {"X-Halvern-Broker-Auth", token}},
                                  .body = "{}"});
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().Text().find("invalid value for header Authorization: it holds a line break"),
            std::string::npos)
      << response.error().Text();
  EXPECT_EQ(service.Requests(), 0);
}

std::string machineName() {
  // One byte more than the longest host name, and zeroed, so the text is terminated even when the
  // name fills the limit.
  char name[HOST_NAME_MAX + 1] = {0};
  gethostname(name, sizeof name);
  return name;
}

TEST_F(ProvidersTest, BrokerNameFallbacks) {
  NameProvider provider(config_, runner_);
  {
    LogCapture logs;
    EXPECT_EQ(provider.GetBrokerName(), machineName()) << "no generator: the operating system's host name";
    EXPECT_TRUE(logs.Find("Broker name command: asking the operating system for the host name"));
  }

  config_.bootstrap.brokerNameGenerator = script("name.sh", "echo '  broker-7 '");
  EXPECT_EQ(provider.GetBrokerName(), "broker-7");
  // A script that succeeds with blank output gives an empty name. The fallback to the host name is
  // for failed runs, not for empty answers.
  config_.bootstrap.brokerNameGenerator = script("blank.sh", "echo '   '");
  EXPECT_EQ(provider.GetBrokerName(), "");

  LogCapture logs;
  config_.bootstrap.brokerNameGenerator = script("bad.sh", "echo nope >&2; exit 1");
  EXPECT_EQ(provider.GetBrokerName(), machineName());
  auto warning = logs.Find("Executing name script failed");
  ASSERT_TRUE(warning);
  EXPECT_EQ(LogCapture::Attr(*warning, "script"), "bad.sh");
  EXPECT_EQ(LogCapture::Attr(*warning, "stderr"), "nope\n");

  config_.bootstrap.brokerNameGenerator = "missing.sh";
  EXPECT_EQ(provider.GetBrokerName(), machineName()) << "a script that cannot start counts as a failed run";
}

// GetBrokerName in a child process with a host name of its own (a UTS namespace), or nothing
// where this machine does not allow one.
std::optional<std::string> brokerNameOnHost(const config::Config& config, const ScriptRunner& runner,
                                            const std::string& host) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Only the child moves into the new namespace, so the machine and the test process keep their
    // host name. Without the needed rights the child exits with 3, which the parent turns into no
    // result.
    if (unshare(CLONE_NEWUTS) != 0 || sethostname(host.data(), host.size()) != 0) _exit(3);
    const std::string name = NameProvider(config, runner).GetBrokerName();
    const bool written = write(fds[1], name.data(), name.size()) == static_cast<ssize_t>(name.size());
    // _exit() ends the child without running exit handlers or flushing stdio buffers copied from
    // the test process, which would otherwise print their contents twice.
    _exit(written ? 0 : 4);
  }
  // The parent has to close its own write end, or the read loop below would never see the end of
  // the data.
  close(fds[1]);
  std::string name;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
    name.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that could not set the host name or write the whole answer counts as no result, not as
  // an empty name.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return name;
}

// The name is what "hostname" prints, trimmed as its output was: the longest name the system
// allows included.
TEST_F(ProvidersTest, BrokerNameFromTheOperatingSystem) {
  // The second case fills HOST_NAME_MAX completely, which a buffer without room for the terminator
  // would cut or leave open. The third shows that blanks and tabs at the ends go.
  struct Case {
    std::string host, name;
  } cases[] = {
      {"broker-host", "broker-host"},
      {std::string(HOST_NAME_MAX, 'h'), std::string(HOST_NAME_MAX, 'h')},
      {" padded\t", "padded"},
  };
  for (const auto& c : cases) {
    auto name = brokerNameOnHost(config_, runner_, c.host);
    if (!name) GTEST_SKIP() << "no UTS namespace of its own here";
    EXPECT_EQ(*name, c.name) << c.host;
  }
  EXPECT_EQ(OSHostname(), machineName());
}

TEST_F(ProvidersTest, ResourcesFromTheGenerator) {
  ResourcesProvider provider(config_, runner_);
  EXPECT_TRUE(provider.GetResources().empty()) << "no generator";

  // The blanks around the array are part of the case: the output still has to parse.
  config_.bootstrap.resourcesGenerator = script(
      "res.sh",
      R"(echo ' [{"name":"db1","type":"postgres"},{"name":"web","type":"linux","labels":{"env":["prod"]}}] ')");
  auto resources = provider.GetResources();
  ASSERT_EQ(resources.size(), 2u);
  EXPECT_EQ(resources[0].name, "db1");
  EXPECT_EQ(resources[0].type, "postgres");
  EXPECT_EQ(resources[1].name, "web");

  LogCapture logs;
  // The first two are valid JSON without a resource and the last is an object instead of an array.
  // None of the four may throw.
  for (const char* out : {"[]", "null", "not json", "{\"name\":\"x\"}"}) {
    config_.bootstrap.resourcesGenerator = script("r.sh", std::string("echo '") + out + "'");
    EXPECT_TRUE(provider.GetResources().empty()) << out;
  }
  auto decodeWarning = logs.Find("Execute command failed");
  ASSERT_TRUE(decodeWarning);
  EXPECT_FALSE(LogCapture::Attr(*decodeWarning, "error").empty());

  // The warning says where the output broke, not what it held there.
  config_.bootstrap.resourcesGenerator =
      script("secret.sh", R"(echo '[{"name":"db","parameters":{"password":"Pa55w0rd}}]')");
  EXPECT_TRUE(provider.GetResources().empty());
  // The password string in that output is never closed, so parsing breaks inside the secret
  // itself. An error that quoted the text near the break would put the password into the log.
  const std::string error = LogCapture::Attr(logs.Records().back(), "error");
  EXPECT_TRUE(error.starts_with("invalid JSON: parse error at line 1, column ")) << error;
  EXPECT_EQ(error.find("Pa55"), std::string::npos) << error;

  config_.bootstrap.resourcesGenerator = script("rfail.sh", "echo broken >&2; exit 3");
  EXPECT_TRUE(provider.GetResources().empty());
  EXPECT_EQ(LogCapture::Attr(logs.Records().back(), "stderr"), "broken\n");
  // A script that cannot start also gives an empty list here, whereas the same setting for the
  // token throws.
  config_.bootstrap.resourcesGenerator = "missing.sh";
  EXPECT_TRUE(provider.GetResources().empty());
}

}  // namespace
}  // namespace halvern::executor
