/*
 * Checks how a broker request becomes a command line: a builder looks the action up in a decoded
 * YAML catalogue, picks a resolver by the action's source, gets a script path from it and puts
 * that path into the execution environment's template. The fixture's two factory methods assemble
 * a builder from a YAML text and cfg_, so a test sets cfg_ first and builds afterwards. Downloads
 * are faked by a resolver that computes a path and records who was asked, while local scripts go
 * through the real resolver and files on disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "executor/command_executor.h"
#include "executor/command_parser.h"
#include "model/broker_error.h"
#include "model/catalogue_loader.h"
#include "script/command_template.h"
#include "script/local_resolver.h"
#include "script/script_command_retriever.h"
#include "support/temp_dir.h"

namespace halvern::script {
namespace {

using ::testing::ElementsAre;

// Stands in for the downloading resolvers: the script's place in the cache, as they name it,
// and a record of which instance served.
class CacheResolver : public Resolver {
 public:
  CacheResolver(std::string cacheDir, std::string name)
      : cacheDir_(std::move(cacheDir)), name_(std::move(name)) {}
  // Touches neither disk nor network, so the returned path need not exist and tests can compare it
  // as plain text. A permission wins over a scan if both are set. The dot is added together with
  // the extension, so an action without one gives "aws-own-SCAN-9c1e" and not
  // "aws-own-SCAN-9c1e.".
  std::string GetScript(model::ResourceAction action, const model::Request& request) const override {
    served.push_back(name_);
    std::string file = request.permission ? request.permission->GetFilename()
                       : request.scan     ? request.scan->GetFilename()
                                          : "script";
    if (!action.extension.empty()) file += "." + action.extension;
    return (std::filesystem::path(cacheDir_) / file).string();
  }
  // Static because the instances are created inside the builders, out of a test's reach. It
  // therefore outlives each test, and SetUp must clear it or the ElementsAre checks would see
  // earlier names.
  static inline std::vector<std::string> served;

 private:
  std::string cacheDir_;
  std::string name_;
};

// With the default version the file name part is "aws-admin-p-1-CHECKOUT-3", which the expected
// paths below spell out.
model::Request checkout(std::int64_t version = 3) {
  model::Request r;
  r.messageID = "m-1";
  r.permission = model::PermissionRequest{
      .name = "admin", .id = "p-1", .resourceType = "aws", .action = "CHECKOUT", .version = version};
  return r;
}

// The hash takes the place a version has in a permission's name: scan("inventory") yields
// "aws-inventory-SCAN-9c1e".
model::Request scan(std::string name) {
  model::Request r;
  r.messageID = "m-2";
  r.category = "scan";
  r.scan =
      model::ScanRequest{.name = std::move(name), .resourceType = "aws", .action = "SCAN", .hash = "9c1e"};
  return r;
}

class CommandRetrieverTest : public ::testing::Test {
 protected:
  void SetUp() override { CacheResolver::served.clear(); }

  // The catalogue in the layout of the configuration's version; the single-action builder's is
  // always the version 2 layout, the only one with scans.
  std::shared_ptr<const model::ResourceActionRetriever> catalogue(const std::string& yaml,
                                                                  std::int64_t layout) {
    auto decoded = model::DecodeCatalogue(yaml, layout);
    EXPECT_TRUE(decoded) << decoded.error().Text();
    return *decoded;
  }
  // Reads cfg_.version at the moment of the call to choose the catalogue layout, so a test must
  // set the version before calling this. The names "any" and "max" tell the two cache resolvers
  // apart in the served list.
  PermissionCommandRetriever permissions(const std::string& yaml) {
    return PermissionCommandRetriever(
        cfg_, catalogue(yaml, cfg_.version),
        {{model::VersionType::Local, std::make_shared<LocalResolver>()},
         {model::VersionType::Any, std::make_shared<CacheResolver>(cache_, "any")},
         {model::VersionType::Limited, std::make_shared<CacheResolver>(cache_, "max")}});
  }
  // The resolvers are keyed by source text here, not by version type. Just "local" and "remote"
  // are registered, which lets a test provoke the error for an unknown source.
  SingleActionCommandRetriever singles(const std::string& yaml) {
    return SingleActionCommandRetriever(cfg_, catalogue(yaml, 2),
                                        {{"local", std::make_shared<LocalResolver>()},
                                         {"remote", std::make_shared<CacheResolver>(cache_, "remote")}});
  }

  config::Config cfg_;
  testing::TempDir dir_;
  // The blank in the directory name is deliberate: it shows whether a path is quoted where the
  // tokenizer would otherwise split it. Its initializer uses dir_, so it must stay declared after
  // dir_.
  std::string cache_ = (dir_ / "broker cache").string();
};

// aws/admin in the version 2 layout; read in the version 1 layout, "permissions" is a permission
// name, so the entry is indented one step less.
std::string permissionCatalogue(std::int64_t version, const std::string& execEnv,
                                const std::string& max = "5") {
  // The environment sits in single quotes because YAML then takes the double quotes inside it
  // literally. A value holding a single quote would end the scalar early.
  std::string entry = "admin:\n  max_supported_version: \"" + max + "\"\n  file_extension: ps1\n" +
                      "  execution_environment: '" + execEnv + "'\n";
  std::string indent = version < 2 ? "    " : "      ";
  std::string yaml =
      version < 2 ? "resource_types:\n  aws:\n" : "resource_types:\n  aws:\n    permissions:\n";
  // Prefixes each line of the entry with the indent. Since the entry ends in a newline, find
  // succeeds on every pass and the loop stops when at reaches the size. In version 2 "admin:" gets
  // 6 blanks and its keys 8, so a caller can append another key of the same entry by indenting it
  // 8.
  for (std::size_t at = 0, next; at < entry.size(); at = next + 1) {
    next = entry.find('\n', at);
    yaml += indent + entry.substr(at, next - at + 1);
  }
  return yaml;
}

TEST_F(CommandRetrieverTest, PermissionScriptFromTheCacheGoesBetweenTheQuotes) {
  cfg_.version = 2;
  auto command = permissions(permissionCatalogue(2, "powershell.exe -File \"<HALVERN_SCRIPT_PLACEHOLDER>\""))
                     .GetCommand(checkout())
                     .value();
  std::string script = cache_ + "/aws-admin-p-1-CHECKOUT-3.ps1";
  EXPECT_EQ(command, "powershell.exe -File \"" + script + "\"");
  // The default maximum "5" is a number, so the lookup lands on the Limited resolver.
  EXPECT_THAT(CacheResolver::served, ElementsAre("max"));
  // The blank in the cache directory survives the tokenizer.
  EXPECT_THAT(executor::ParseCommand(command), ElementsAre("powershell.exe", "-File", script));
}

TEST_F(CommandRetrieverTest, PlaceholdersAndDefaultEnvironmentFollowTheConfigurationVersion) {
  const std::string script = cache_ + "/aws-admin-p-1-CHECKOUT-3.ps1";
  // Set once for all cases, yet it shows up in the version 2 case with an empty environment alone:
  // an action's own environment takes precedence, and version 1 ignores this setting for
  // permissions.
  cfg_.executionEnvironment = "pwsh -NoProfile <HALVERN_SCRIPT_PLACEHOLDER>";
  struct Case {
    std::int64_t version;
    std::string execEnv;
    std::string want;
  };
  // The cases with a repeated placeholder expect one substitution: the first occurrence becomes
  // the path and the second stays as text. The path goes in unquoted wherever a template exists,
  // even with its blank, so quoting is up to the template.
  for (const auto& c : std::vector<Case>{
           // The version 2 placeholder means nothing under version 1.
           {1, "powershell.exe -File \"<HALVERN_SCRIPT_PLACEHOLDER>\"",
            "powershell.exe -File \"<HALVERN_SCRIPT_PLACEHOLDER>\""},
           {1, "run <HALVERN_PERMISSION_SCRIPT> <HALVERN_PERMISSION_SCRIPT>",
            "run " + script + " <HALVERN_PERMISSION_SCRIPT>"},
           {2, "run <HALVERN_PERMISSION_SCRIPT> <HALVERN_SCRIPT_PLACEHOLDER> <HALVERN_SCRIPT_PLACEHOLDER>",
            "run <HALVERN_PERMISSION_SCRIPT> " + script + " <HALVERN_SCRIPT_PLACEHOLDER>"},
           {2, "no placeholder", "no placeholder"},
           // Without its own environment: the top-level one from version 2, the path alone before
           // (quoted: the cache directory's name holds a blank).
           {2, "", "pwsh -NoProfile " + script},
           {1, "", "\"" + script + "\""},
       }) {
    // Must come before permissions(), which decodes the YAML in the layout of this version.
    cfg_.version = c.version;
    EXPECT_EQ(permissions(permissionCatalogue(c.version, c.execEnv)).GetCommand(checkout()).value(), c.want)
        << "version " << c.version << ": " << c.execEnv;
  }
}

TEST_F(CommandRetrieverTest, SourceSelectsThePermissionResolver) {
  cfg_.version = 2;
  testing::WriteFile(dir_ / "local.ps1", "", 0755);
  // "Local " here and " ANY" below show that the source is matched without regard to case or
  // surrounding blanks.
  auto local = permissionCatalogue(2, "", "Local ");
  // The 8 blanks line the key up with file_extension, making it part of the admin entry.
  local += "        checkout_script: " + (dir_ / "local.ps1").string() + "\n";
  EXPECT_EQ(permissions(local).GetCommand(checkout()).value(), (dir_ / "local.ps1").string());
  EXPECT_EQ(permissions(permissionCatalogue(2, "", " ANY")).GetCommand(checkout()).value(),
            "\"" + cache_ + "/aws-admin-p-1-CHECKOUT-3.ps1\"");
  // One entry, although two commands were built: the local lookup did not go through a cache
  // resolver.
  EXPECT_THAT(CacheResolver::served, ElementsAre("any"));
}

TEST_F(CommandRetrieverTest, SingleActionsTakeTheTopLevelEnvironmentUnderAnyVersion) {
  // The quotes belong to the template, so the path is expected inside them without a second pair.
  cfg_.executionEnvironment = "bash \"<HALVERN_SCRIPT_PLACEHOLDER>\"";
  const std::string yaml =
      "resource_types:\n  aws:\n    scans:\n      inventory:\n        source: remote\n        "
      "file_extension: sh\n"
      "      own:\n        source: remote\n        execution_environment: sh <HALVERN_PERMISSION_SCRIPT> "
      "<HALVERN_SCRIPT_PLACEHOLDER>\n";
  // Unlike permissions, single actions use the top-level environment and the version 2 placeholder
  // under version 1 too. That is why "own" keeps its <HALVERN_PERMISSION_SCRIPT> as plain text in
  // both rounds.
  for (std::int64_t version : {1, 2}) {
    cfg_.version = version;
    auto builder = singles(yaml);
    EXPECT_EQ(builder.GetCommand(scan("inventory")).value(),
              "bash \"" + cache_ + "/aws-inventory-SCAN-9c1e.sh\"");
    EXPECT_EQ(builder.GetCommand(scan("own")).value(),
              "sh <HALVERN_PERMISSION_SCRIPT> " + cache_ + "/aws-own-SCAN-9c1e");
  }
}

TEST_F(CommandRetrieverTest, SourceSelectsTheSingleActionResolver) {
  cfg_.version = 2;
  testing::WriteFile(dir_ / "scan.sh", "", 0755);
  auto local =
      "resource_types:\n  aws:\n    scans:\n      inventory:\n        source: 'Local '\n        script: " +
      (dir_ / "scan.sh").string() + "\n";
  EXPECT_EQ(singles(local).GetCommand(scan("inventory")).value(), (dir_ / "scan.sh").string());
  EXPECT_TRUE(CacheResolver::served.empty());

  // An unregistered source is a wiring fault, not a BrokerError.
  auto unknown = "resource_types:\n  aws:\n    scans:\n      inventory:\n        source: ftp\n";
  // This failure comes back in the returned value, whereas refused requests and missing scripts
  // are thrown. A caller has to handle both ways.
  auto command = singles(unknown).GetCommand(scan("inventory"));
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().Text(), "no script resolver registered for action source \"ftp\"");
}

TEST_F(CommandRetrieverTest, UnsupportedRequestsAreRefusedWithTheSameText) {
  cfg_.version = 2;
  // Returns void because FAIL() expands to a plain return. The caught text ends in the message ID,
  // so it is built from the request passed in.
  auto expectRefused = [](const CommandRetriever& builder, const model::Request& request) {
    try {
      (void)builder.GetCommand(request);
      FAIL() << "no exception";
    } catch (const model::BrokerError& e) {
      EXPECT_EQ(
          e.Text(),
          "Broker does not support the resource permission action specified in broker request message: " +
              request.messageID);
      EXPECT_EQ(e.Status(), model::Status::Fail);
      EXPECT_EQ(e.Reason(), model::ErrorReason::ResourceNotSupported);
    }
  };
  // An empty catalogue is valid and merely has no match. The empty served list afterwards shows
  // that the lookup fails before a resolver is asked.
  expectRefused(permissions("resource_types: {}\n"), checkout());
  expectRefused(singles("resource_types: {}\n"), scan("inventory"));
  EXPECT_TRUE(CacheResolver::served.empty());
}

TEST_F(CommandRetrieverTest, MissingLocalScriptFailsInTheResolver) {
  cfg_.version = 2;
  // The path is configured but the file is not created, so the lookup succeeds and the failure
  // arises in the resolver.
  auto yaml =
      permissionCatalogue(2, "", "local") + "        checkout_script: " + (dir_ / "gone.ps1").string() + "\n";
  try {
    (void)permissions(yaml).GetCommand(checkout());
    FAIL() << "no exception";
  } catch (const model::BrokerError& e) {
    EXPECT_EQ(e.Text(), "The local script: " + (dir_ / "gone.ps1").string() +
                            " configured does not exist for broker request: m-1.");
    EXPECT_EQ(e.Reason(), model::ErrorReason::ActionScriptRetrieval);
    EXPECT_EQ(e.Cause(), nullptr);
  }
}

// Without an execution environment the path is the whole command line, and the tokenizer must
// not split it: installs under "C:\Program Files" are common.
TEST(ComposeCommandTest, LonePathStaysOneToken) {
  // Compares what the tokenizer gives back, not the quoting itself, so the quoting style may
  // change as long as both sides agree. The samples cover blanks, backslashes, both kinds of
  // quotes and a tab.
  for (const std::string path : {"/srv/dir with blank/a.sh", "C:\\Program Files\\Broker\\cache\\a.ps1",
                                 "/srv/it's/a.sh", "/srv/say \"hi\"/a.sh", "/srv/tab\there/a.sh"}) {
    std::string command = ComposeCommand("", kScriptPlaceholder, path);
    EXPECT_THAT(executor::ParseCommand(command), ElementsAre(path)) << command;
  }
  // Nothing to protect: the path stays as it is.
  EXPECT_EQ(ComposeCommand("", kScriptPlaceholder, "/srv/plain/a.sh"), "/srv/plain/a.sh");
  // An empty path must not turn into a pair of quotes, which would no longer be an empty command.
  EXPECT_EQ(ComposeCommand("", kScriptPlaceholder, ""), "");
}

TEST_F(CommandRetrieverTest, LocalScriptInAFolderWithABlankRunsWithoutEnvironment) {
  cfg_.version = 2;
  const std::string script = (dir_ / "scripts with blank" / "scan.sh").string();
  // The script prints its argument count. Had the path been split at its blanks, the run would
  // fail or the pieces would be counted, so "scanned 0" proves one token reached the executor.
  testing::WriteFile(script, "#!/bin/sh\necho \"scanned $#\"\n", 0755);
  auto yaml =
      "resource_types:\n  aws:\n    scans:\n      inventory:\n        source: local\n        script: '" +
      script + "'\n";
  std::string command = singles(yaml).GetCommand(scan("inventory")).value();
  auto result = executor::CommandExecutor().Execute(util::Context::Background(), command, {}, 10);
  EXPECT_EQ(result.exitCode, 0) << result.stdErr;
  EXPECT_EQ(result.stdOut, "scanned 0\n");
}

TEST(UploadCommandRetrieverTest, RunsNoCommand) {
  model::Request upload;
  upload.category = "upload";
  upload.upload = model::UploadRequest{.action = "UPLOAD", .filename = "out.json"};
  // An empty command is a success value here, not an error, so callers must expect it.
  EXPECT_EQ(UploadCommandRetriever().GetCommand(upload).value(), "");
}

}  // namespace
}  // namespace halvern::script
