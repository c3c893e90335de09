/*
 * Tests the catalogue of supported resource types, which finds the action for a request and lists
 * what is supported for bootstrap. YAML text is decoded in one of two layouts chosen by a version
 * number: version 1 knows permissions only, version 2 also scans, rotations and verifications. The
 * tests keep three cases apart: a section with entries, an empty mapping that supports nothing,
 * and a missing section that gives defaults. The loader tests add the file around it: an
 * unreadable file gives defaults, a malformed one an error.
 */
#include "model/catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "config/config.h"
#include "model/catalogue_defaults.h"
#include "model/catalogue_loader.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace halvern::model {
namespace {

using ::testing::Optional;

// The category stays at its default, which the version 2 tests expect to be treated as a
// permission.
Request permission(std::string type, std::string name, std::string action) {
  Request r;
  r.messageID = "m-1";
  r.permission = PermissionRequest{
      .name = std::move(name), .resourceType = std::move(type), .action = std::move(action)};
  return r;
}

// The category and the kind of sub-request are chosen separately, so a test can build a mismatch
// such as category "scan" with only a rotation filled in.
template <typename Sub>
Request single(std::string category, const std::string& type, const std::string& name,
               const std::string& action = "ignored") {
  Request r;
  r.category = std::move(category);
  Sub sub{.name = name, .resourceType = type, .action = action};
  // if constexpr drops the two assignments whose types do not match Sub; with a plain if they
  // would all have to compile.
  if constexpr (std::is_same_v<Sub, ScanRequest>) r.scan = sub;
  if constexpr (std::is_same_v<Sub, RotateRequest>) r.rotate = sub;
  if constexpr (std::is_same_v<Sub, VerificationRequest>) r.verification = sub;
  return r;
}

std::shared_ptr<const ResourceActionRetriever> decode(const std::string& yaml, std::int64_t version) {
  auto catalogue = DecodeCatalogue(yaml, version);
  // The message is built only when the check fails, which is when there is an error to read.
  EXPECT_TRUE(catalogue) << catalogue.error().Text();
  return catalogue ? *catalogue : nullptr;
}

// Fields that a caller does not name in want keep their defaults and are compared as well, so an
// unexpected script or extension fails the test.
void expectAction(const std::optional<ResourceAction>& got, const ResourceAction& want) {
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->script, want.script);
  EXPECT_EQ(got->source, want.source);
  EXPECT_EQ(got->execEnv, want.execEnv);
  EXPECT_EQ(got->extension, want.extension);
  EXPECT_EQ(got->action, want.action);
}

// Besides a full entry this holds the edge cases: an unknown key, a version that would lose its
// last digit if read as a number, an entry without a value, and a resource type without a value.
constexpr const char* kV1 = R"(
config:
  version: 1
resource_types:
  aws:
    admin:
      max_supported_version: 3
      checkout_script: out.ps1
      checkin_script: in.ps1
      execution_environment: pwsh -File "<HALVERN_PERMISSION_SCRIPT>"
      file_extension: ps1
      unknown_key: ignored
    reader:
      max_supported_version: 3.10
    listed_without_value:
  gcp:
)";

TEST(CatalogueV1Test, AnswersPermissionsFromTheEntries) {
  auto catalogue = decode(kV1, 1);
  // The source of a permission comes from max_supported_version, as text.
  ResourceAction admin{.script = "out.ps1",
                       .source = "3",
                       .execEnv = "pwsh -File \"<HALVERN_PERMISSION_SCRIPT>\"",
                       .extension = "ps1",
                       .action = "CHECKOUT"};
  expectAction(catalogue->GetResourceAction(permission("aws", "admin", "CHECKOUT")), admin);
  admin.script = "in.ps1";
  admin.action = "CHECKIN";
  // The action is trimmed and put in upper case before it is matched and returned.
  expectAction(catalogue->GetResourceAction(permission("aws", "admin", " checkin ")), admin);
  admin.script = "";
  admin.action = "REVOKE";
  // An action other than checkout and checkin is still answered for a known permission, but with
  // neither of the two scripts.
  expectAction(catalogue->GetResourceAction(permission("aws", "admin", "revoke")), admin);
  // Read as a number, 3.10 would turn into 3.1.
  EXPECT_THAT(catalogue->GetResourceAction(permission("aws", "reader", "CHECKOUT")),
              Optional(::testing::Field(&ResourceAction::source, "3.10")));

  // Names are matched with their case, unlike actions. Entries and types listed without a value, a
  // scan request, and a request without any sub-request all find nothing.
  for (const auto& unsupported :
       {permission("aws", "Admin", "CHECKOUT"), permission("AWS", "admin", "CHECKOUT"),
        permission("aws", "listed_without_value", "CHECKOUT"), permission("gcp", "admin", "CHECKOUT"),
        single<ScanRequest>("scan", "aws", "admin"), Request{.messageID = "no-sub-request"}}) {
    EXPECT_EQ(catalogue->GetResourceAction(unsupported), std::nullopt) << unsupported.String();
  }
  // The entry without a value is left out, but the type without a value stays with an empty map.
  EXPECT_THAT(catalogue->ToBootstrapPermissions(),
              Optional(BootstrapCatalogue{{"aws", {{"admin", "3"}, {"reader", "3.10"}}}, {"gcp", {}}}));
  EXPECT_EQ(catalogue->ToBootstrapScans(), std::nullopt);
  EXPECT_EQ(catalogue->ToBootstrapRotates(), std::nullopt);
  EXPECT_EQ(catalogue->ToBootstrapVerifications(), std::nullopt);
}

TEST(CatalogueV1Test, WithoutResourceTypesEveryPermissionGetsTheDefault) {
  // A missing section and one whose value is null mean the same: no restriction was configured.
  for (const char* yaml : {"config:\n  version: 1\n", "resource_types:\n", "resource_types: ~\n", ""}) {
    auto catalogue = decode(yaml, 1);
    expectAction(catalogue->GetResourceAction(permission("any", "thing", "CHECKOUT")),
                 DefaultPermissionActionV1());
    // The default comes before the sub-request is looked at.
    expectAction(catalogue->GetResourceAction(Request{}), DefaultPermissionActionV1());
    // The default covers permissions only, so a scan is still refused.
    EXPECT_EQ(catalogue->GetResourceAction(single<ScanRequest>("scan", "aws", "inventory")), std::nullopt);
    EXPECT_THAT(catalogue->ToBootstrapPermissions(), Optional(BootstrapCatalogue{}));
    EXPECT_EQ(catalogue->ToBootstrapScans(), std::nullopt);
  }
}

// An explicit {} is not a missing section: it refuses every permission. The bootstrap map is empty
// in both cases, so only GetResourceAction tells them apart.
TEST(CatalogueV1Test, EmptyMappingSupportsNothing) {
  auto catalogue = decode("resource_types: {}\n", 1);
  EXPECT_EQ(catalogue->GetResourceAction(permission("aws", "admin", "CHECKOUT")), std::nullopt);
  EXPECT_THAT(catalogue->ToBootstrapPermissions(), Optional(BootstrapCatalogue{}));
}

// Each type holds one map per category. aws has permissions without a value and a verification
// without a value, gcp has nothing at all, and "Local" keeps its capital to show that sources are
// passed on unchanged.
constexpr const char* kV2 = R"(
resource_types:
  aws:
    scans:
      inventory:
        source: remote
        script: inv.sh
        execution_environment: bash "<HALVERN_SCRIPT_PLACEHOLDER>"
        file_extension: sh
    rotates:
      key:
        source: local
        script: rotate.sh
    verifications:
      check:
        source: Local
      listed_without_value:
    permissions:
  azure:
    permissions:
      admin:
        max_supported_version: any
        checkout_script: co.sh
  gcp:
)";

TEST(CatalogueV2Test, AnswersEveryCategoryFromItsMap) {
  auto catalogue = decode(kV2, 2);
  // The category is trimmed and matched without regard to case. The action in the sub-request is
  // ignored: the result is SCAN although CHECKOUT was passed.
  expectAction(catalogue->GetResourceAction(single<ScanRequest>(" Scan ", "aws", "inventory", "CHECKOUT")),
               ResourceAction{.script = "inv.sh",
                              .source = "remote",
                              .execEnv = "bash \"<HALVERN_SCRIPT_PLACEHOLDER>\"",
                              .extension = "sh",
                              .action = "SCAN"});
  expectAction(catalogue->GetResourceAction(single<RotateRequest>("rotate", "aws", "key")),
               ResourceAction{.script = "rotate.sh", .source = "local", .action = "ROTATE"});
  // Any category that is not permission, scan or verification looks for a rotation.
  expectAction(catalogue->GetResourceAction(single<RotateRequest>("other", "aws", "key")),
               ResourceAction{.script = "rotate.sh", .source = "local", .action = "ROTATE"});
  expectAction(catalogue->GetResourceAction(single<VerificationRequest>("verification", "aws", "check")),
               ResourceAction{.source = "Local", .action = "VERIFICATION"});
  // Permissions are the exception: their action comes from the request, in upper case, and their
  // source from max_supported_version.
  expectAction(catalogue->GetResourceAction(permission("azure", "admin", "checkout")),
               ResourceAction{.script = "co.sh", .source = "any", .action = "CHECKOUT"});

  // A lookup needs the sub-request that its category asks for. Category "other" looks for a
  // rotation and finds only a scan; "scan" finds only a rotation. The last case shows that maps
  // are not mixed: "inventory" exists for aws, but as a scan.
  for (const auto& unsupported :
       {permission("aws", "admin", "CHECKOUT"), single<ScanRequest>("scan", "azure", "inventory"),
        single<ScanRequest>("other", "aws", "inventory"), single<RotateRequest>("scan", "aws", "key"),
        single<VerificationRequest>("verification", "aws", "listed_without_value"),
        single<ScanRequest>("scan", "gcp", "inventory"),
        single<RotateRequest>("rotate", "aws", "inventory")}) {
    EXPECT_EQ(catalogue->GetResourceAction(unsupported), std::nullopt) << unsupported.String();
  }

  // Types without a permission are left out here; the version 1 layout kept gcp with an empty map.
  EXPECT_THAT(catalogue->ToBootstrapPermissions(),
              Optional(BootstrapCatalogue{{"azure", {{"admin", "any"}}}}));
  EXPECT_THAT(catalogue->ToBootstrapScans(),
              Optional(BootstrapCatalogue{{"aws", {{"inventory", "remote"}}}}));
  EXPECT_THAT(catalogue->ToBootstrapRotates(), Optional(BootstrapCatalogue{{"aws", {{"key", "local"}}}}));
  EXPECT_THAT(catalogue->ToBootstrapVerifications(),
              Optional(BootstrapCatalogue{{"aws", {{"check", "Local"}}}}));
}

TEST(CatalogueV2Test, MapsWithoutAnyEntryAreLeftOut) {
  auto catalogue =
      decode("resource_types:\n  aws:\n    scans:\n      inventory:\n        source: remote\n", 2);
  EXPECT_EQ(catalogue->GetResourceAction(permission("aws", "admin", "CHECKOUT")), std::nullopt);
  // No type has a permission, so the whole map is absent rather than empty.
  EXPECT_EQ(catalogue->ToBootstrapPermissions(), std::nullopt);
  EXPECT_THAT(catalogue->ToBootstrapScans(),
              Optional(BootstrapCatalogue{{"aws", {{"inventory", "remote"}}}}));

  // An empty mapping leaves out all four maps, while version 1 still reports an empty permissions
  // map for the same text.
  auto empty = decode("resource_types: {}\n", 2);
  EXPECT_EQ(empty->GetResourceAction(single<RotateRequest>("rotate", "aws", "key")), std::nullopt);
  EXPECT_EQ(empty->ToBootstrapPermissions(), std::nullopt);
  EXPECT_EQ(empty->ToBootstrapScans(), std::nullopt);
  EXPECT_EQ(empty->ToBootstrapRotates(), std::nullopt);
  EXPECT_EQ(empty->ToBootstrapVerifications(), std::nullopt);
}

TEST(CatalogueV2Test, WithoutResourceTypesEachCategoryGetsItsDefault) {
  auto catalogue = decode("config:\n  version: 2\n", 2);
  expectAction(catalogue->GetResourceAction(single<RotateRequest>("rotate", "x", "y")),
               DefaultSingleActionV2());
  expectAction(catalogue->GetResourceAction(single<ScanRequest>("scan", "x", "y")), DefaultSingleActionV2());
  expectAction(catalogue->GetResourceAction(permission("x", "y", "CHECKIN")), DefaultPermissionActionV2());
  // Neither request gets a default: "other" looks for a rotation that is not set, and the second
  // has no sub-request. Version 1 answers even an empty request.
  EXPECT_EQ(catalogue->GetResourceAction(single<ScanRequest>("other", "x", "y")), std::nullopt);
  EXPECT_EQ(catalogue->GetResourceAction(Request{}), std::nullopt);
  // The maps are present but empty, which sets a missing section apart from an empty mapping,
  // where they are absent.
  for (const auto& map : {catalogue->ToBootstrapPermissions(), catalogue->ToBootstrapScans(),
                          catalogue->ToBootstrapRotates(), catalogue->ToBootstrapVerifications()}) {
    EXPECT_THAT(map, Optional(BootstrapCatalogue{}));
  }
}

TEST(CatalogueDefaultsTest, PowerShellOnWindowsOnly) {
  // The sources are the same on every platform: "any" for permissions, "remote" for the other
  // categories.
  EXPECT_EQ(DefaultPermissionActionV1().source, "any");
  EXPECT_EQ(DefaultPermissionActionV2().source, "any");
  EXPECT_EQ(DefaultSingleActionV2().source, "remote");
#ifdef _WIN32
  EXPECT_EQ(DefaultPermissionActionV1().ExecEnv, "powershell.exe -File \"<HALVERN_PERMISSION_SCRIPT>\"");
  EXPECT_EQ(DefaultSingleActionV2().ExecEnv, "powershell.exe -File \"<HALVERN_SCRIPT_PLACEHOLDER>\"");
  EXPECT_EQ(DefaultSingleActionV2().Extension, "ps1");
#else
  EXPECT_EQ(DefaultPermissionActionV1().execEnv, "");
  EXPECT_EQ(DefaultSingleActionV2().execEnv, "");
  EXPECT_EQ(DefaultSingleActionV2().extension, "");
#endif
}

class CatalogueLoaderTest : public ::testing::Test {
 protected:
  // Picks out the records at warning level, leaving aside those at other levels.
  std::vector<logging::Record> warnings() {
    std::vector<logging::Record> found;
    for (const auto& r : log_.Records()) {
      if (r.level == logging::Level::Warn) found.push_back(r);
    }
    return found;
  }

  halvern::testing::TempDir dir_;
  halvern::testing::LogCapture log_;
};

// A section that does not decode once gave the defaults, under which any resource runs a
// downloaded script: it is an error now, naming the file and the wrong entry.
TEST_F(CatalogueLoaderTest, SectionOfTheWrongShapeIsAnErrorNamingTheEntry) {
  // The fault is the text expected right after the file name: the path of the entry, then its
  // place and the reason.
  struct Case {
    const char* name;
    const char* yaml;
    std::int64_t version;
    const char* fault;
  };
  // Lines and columns count from one: in "  aws: [admin]" the bracket is the eighth character,
  // hence column 8. For the broken YAML only the place is compared, so the parser's own wording is
  // left open.
  for (const auto& c : std::vector<Case>{
           {"list for resource types", "resource_types:\n  - aws\n  - gcp\n", 1,
            "resource_types: line 2, column 3: expected a mapping"},
           {"list for a resource type", "resource_types:\n  aws: [admin]\n", 2,
            "resource_types.aws: line 2, column 8: expected a mapping"},
           {"list for permissions", "resource_types:\n  aws:\n    admin: [x]\n", 1,
            "resource_types.aws.admin: line 3, column 12: expected a mapping"},
           {"text for a scan map", "resource_types:\n  aws:\n    scans: inventory\n", 2,
            "resource_types.aws.scans: line 3, column 12: expected a mapping"},
           {"map for a text", "resource_types:\n  aws:\n    admin:\n      checkout_script: {a: b}\n", 1,
            "resource_types.aws.admin.checkout_script: line 4, column 24: expected a text"},
           {"broken YAML", "resource_types: {aws: [\n", 2, "line 2, column 1: "},
       }) {
    SCOPED_TRACE(c.name);
    auto path = dir_ / "broker-config.yml";
    // Each round overwrites the same file, so a case must not depend on the one before it.
    halvern::testing::WriteFile(path, c.yaml);
    auto catalogue = LoadCatalogue(path.string(), c.version);
    ASSERT_FALSE(catalogue);
    EXPECT_TRUE(catalogue.error().Text().starts_with("resource_types in " + path.string() +
                                                     " cannot be used: " + c.fault))
        << catalogue.error().Text();
  }
  // The fault is reported through the returned error alone; nothing at any level is logged.
  EXPECT_TRUE(log_.Records().empty());
}

TEST(CatalogueDecodeTest, ParserErrorsKeepThePlaceNotTheInput) {
  // \q is not a valid escape in a double-quoted YAML text. The error gives the reason and the
  // place just after the escape, without quoting the value around it.
  auto escape = DecodeCatalogue("resource_types:\n  aws: \"Pa55\\qw0rd\"\n", 1);
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().Text(), "line 2, column 15: unknown escape character");
}

TEST_F(CatalogueLoaderTest, UnreadableFileGivesTheDefaultsSilently) {
  auto v1 = *LoadCatalogue((dir_ / "missing.yml").string(), 1);
  // The path names a directory, which exists but cannot be read as a file; it is treated like a
  // missing one.
  auto v2 = *LoadCatalogue(dir_.Path().string(), 2);
  // Even without a file the version decides the class, and with it which defaults apply.
  EXPECT_NE(dynamic_cast<const SupportedResourceTypes*>(v1.get()), nullptr);
  EXPECT_NE(dynamic_cast<const SupportedResourceTypesV2*>(v2.get()), nullptr);
  expectAction(v2->GetResourceAction(single<RotateRequest>("rotate", "x", "y")), DefaultSingleActionV2());
  EXPECT_TRUE(warnings().empty());
}

TEST_F(CatalogueLoaderTest, ConfigurationVersionFromTheEnvironmentChoosesTheLayout) {
  auto path = dir_ / "broker-config.yml";
  // kV2 begins with the newline after its opening parenthesis; adding 1 skips it. The file says
  // version 1 although its section has the version 2 layout.
  halvern::testing::WriteFile(path, std::string("config:\n  version: 1\n") + (kV2 + 1));
  // The surrounding spaces must be trimmed before the value is read as a number. It then wins over
  // the version 1 in the file.
  auto lookup = [](const std::string& name) { return name == "HALVERN_BROKER_CONFIG_VERSION" ? " 2 " : ""; };
  auto cfg = config::Load(path.string(), lookup);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto catalogue = *LoadCatalogue(path.string(), cfg->version);
  EXPECT_THAT(catalogue->ToBootstrapScans(),
              Optional(BootstrapCatalogue{{"aws", {{"inventory", "remote"}}}}));

  // With no value from the environment, the version in the file applies.
  auto fileVersion = config::Load(path.string(), [](const std::string&) { return std::string(); });
  ASSERT_TRUE(fileVersion);
  // In the version 1 layout the same section names permissions "scans", "rotates", ... whose
  // keys are all unknown to a permission entry.
  auto v1 = *LoadCatalogue(path.string(), fileVersion->version);
  EXPECT_NE(dynamic_cast<const SupportedResourceTypes*>(v1.get()), nullptr);
  // Under aws the permissions key has no value and so gives no entry, while under azure it has one
  // and does.
  EXPECT_THAT(v1->ToBootstrapPermissions(),
              Optional(BootstrapCatalogue{{"aws", {{"scans", ""}, {"rotates", ""}, {"verifications", ""}}},
                                          {"azure", {{"permissions", ""}}},
                                          {"gcp", {}}}));
  EXPECT_TRUE(warnings().empty());
}

}  // namespace
}  // namespace halvern::model
