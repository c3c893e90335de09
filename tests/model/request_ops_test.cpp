/*
 * Checks what a Request works out from its own fields: action, timeout, file names, upload target
 * and decoded environment. The category, trimmed and with case folded, selects the sub-request
 * that answers, and an empty or unknown category selects the permission. File names with a time
 * take it from a clock passed in, and decoding reports bad entries through the log, which the
 * tests capture.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "model/request.h"
#include "support/log_capture.h"
#include "util/base64.h"
#include "util/fake_clock.h"

namespace halvern::model {
namespace {

// Script URL, hash and draft flag stay at their defaults, because the category tests look only at
// action and timeout.
PermissionRequest permission(std::string action, std::int64_t timeout) {
  return {.name = "admin",
          .id = "p-1",
          .resourceType = "aws",
          .action = std::move(action),
          .version = 3,
          .scriptTimeout = timeout};
}

// Works for scan, rotate and verification requests alike, since they share these field names in
// the same order, as designated initialisers demand.
template <typename T>
T single(const std::string& action, std::int64_t timeout) {
  return {.name = "inventory",
          .resourceType = "aws",
          .action = std::move(action),
          .hash = "9c1e",
          .scriptTimeout = timeout};
}

// wantAction keeps the spelling from the request, and the expected action type is derived from it
// with ParseActionType.
struct CategoryCase {
  const char* name;
  Request request;
  std::string wantAction;
  std::int64_t wantTimeout;
};

TEST(RequestTest, ResourceActionAndExpectedTimeoutFollowTheEffectiveCategory) {
  // Action and timeout fall back differently. With category scan but no scan sub-request, the
  // action comes from the permission (CHECKIN) while its 300 seconds are ignored in favour of 60.
  // Timeouts of 0 and -5 also become 60, but 1 is kept.
  const CategoryCase cases[] = {
      {"empty category is permission", {.permission = permission("checkout", 30)}, "checkout", 30},
      {"trimmed mixed-case category",
       {.permission = permission("CHECKOUT", 30),
        .scan = single<ScanRequest>("Scan", 90),
        .category = " Scan "},
       "Scan",
       90},
      {"no category, scan only: nothing from permission", {.scan = single<ScanRequest>("SCAN", 90)}, "", 60},
      {"scan category without scan falls back to the permission action but not its timeout",
       {.permission = permission("CHECKIN", 300), .category = "scan"},
       "CHECKIN",
       60},
      {"rotate", {.rotate = single<RotateRequest>("rotate", 120), .category = "rotate"}, "rotate", 120},
      {"verification timeout 0 counts as 60",
       {.verification = single<VerificationRequest>("VERIFICATION", 0), .category = "verification"},
       "VERIFICATION",
       60},
      {"negative timeout counts as 60", {.permission = permission("CHECKOUT", -5)}, "CHECKOUT", 60},
      {"timeout 1 stays 1", {.permission = permission("CHECKOUT", 1)}, "CHECKOUT", 1},
      {"upload always expects 60",
       {.permission = permission("CHECKOUT", 500),
        .upload = UploadRequest{.action = "UPLOAD"},
        .category = "UPLOAD"},
       "UPLOAD",
       60},
      {"unknown category behaves as permission",
       {.permission = permission("CHECKOUT", 45),
        .scan = single<ScanRequest>("SCAN", 90),
        .category = "teleport"},
       "CHECKOUT",
       45},
      {"nothing at all", {}, "", 60},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.request.GetResourceAction(), c.wantAction) << c.name;
    // For the mixed-case row the action stays Scan while its type is SCAN: only the type is
    // normalised.
    EXPECT_EQ(c.request.GetActionType(), ParseActionType(c.wantAction)) << c.name;
    EXPECT_EQ(c.request.GetExpectedScriptTimeoutSeconds(), c.wantTimeout) << c.name;
  }
}

TEST(RequestTest, FileNamesInsertValuesVerbatim) {
  PermissionRequest p{
      .name = "admin", .id = "p-1", .resourceType = "aws", .action = "CHECKOUT", .version = 3};
  // The parts are joined by hyphens in the order resource type, name, id, action, version. Hyphens
  // inside a value are not escaped, so the p-1 in the result cannot be told apart from two parts.
  EXPECT_EQ(p.GetFilename(), "aws-admin-p-1-CHECKOUT-3");
  EXPECT_EQ(p.GetDraftFilename(), "aws-admin-p-1-CHECKOUT-3-draft");
  p.version = 0;
  EXPECT_EQ(p.GetFilename(), "aws-admin-p-1-CHECKOUT-0");
  // A version of 0 is printed like any other number, and the draft suffix comes from calling this
  // method, not from the draft flag, which p never sets.
  EXPECT_EQ(p.GetDraftFilename(), "aws-admin-p-1-CHECKOUT-0-draft");

  const RotateRequest r{
      .name = "svc/../x", .resourceType = "aws", .action = "ROTATE", .scriptURL = "u", .hash = "9c1e"};
  // Rotate requests have no id or version and end in the script hash instead. The slashes and dots
  // of the name go in unchanged.
  EXPECT_EQ(r.GetFilename(), "aws-svc/../x-ROTATE-9c1e");
  const CommonRequest common(r);
  // A CommonRequest made from the rotate request has to give the same file name as its source.
  EXPECT_EQ(common.GetFilename(), "aws-svc/../x-ROTATE-9c1e");
  EXPECT_EQ(common.GetScriptURL(), "u");
}

// A local zone far from UTC, so that a local-time slip shows.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // The value is copied because the pointer from getenv may become invalid once setenv changes
    // the variable.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", zone, 1);
    // The C library reads TZ again when tzset is called, so both the constructor and the
    // destructor call it after their change.
    tzset();
  }
  ~ZoneGuard() {
    // An empty optional means TZ was not set at all. It is then removed again, since setting it to
    // an empty text would not be the same state.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(RequestTest, OutputFilenameUsesMessageIdPrefixAndUtcTime) {
  const ZoneGuard zone("America/New_York");
  // 1 March 2024 14:25:30 UTC, with a fraction of a second that must not show.
  util::FakeClock clock(std::chrono::system_clock::from_time_t(1709303130) + std::chrono::milliseconds(999));
  // New York is five hours behind UTC on this date, so a local time would show 092530 in place of
  // 142530. The 999 milliseconds are cut off; rounding would give 31 seconds.
  Request req{.messageID = "7f3a:2", .scan = single<ScanRequest>("SCAN", 0), .category = "scan"};
  EXPECT_EQ(req.GetOutputFilename(clock), "aws-inventory-SCAN-7f3a-20240301T142530Z-out.json");

  // Only the part before the first colon is used, so abc:def:ghi gives abc. An empty id leaves two
  // hyphens in a row, and an id without a colon is used whole.
  req.messageID = "abc:def:ghi";
  EXPECT_EQ(req.GetOutputFilename(clock), "aws-inventory-SCAN-abc-20240301T142530Z-out.json");
  req.messageID = "";
  EXPECT_EQ(req.GetOutputFilename(clock), "aws-inventory-SCAN--20240301T142530Z-out.json");
  req.messageID = "nocolon";
  EXPECT_EQ(req.GetOutputFilename(clock), "aws-inventory-SCAN-nocolon-20240301T142530Z-out.json");

  // Only for the scan category with a scan sub-request.
  req.category = "";
  // An empty category counts as permission, so the scan sub-request is ignored although it is
  // present.
  EXPECT_EQ(req.GetOutputFilename(clock), "");
  EXPECT_EQ((Request{.category = "scan"}.GetOutputFilename(clock)), "");
}

TEST(RequestTest, UploadFilenameAndPreSignedTargetOnlyForUploadCategory) {
  Request req{.upload = UploadRequest{.action = "UPLOAD",
                                      .filename = "/cache/out.json",
                                      .outputURL =
                                          PreSignedOutputData{.url = "https://s3/x", .fields = {{"k", "v"}}}},
              .category = "upload"};
  // This overload takes no clock: for an upload the name comes straight from the sub-request.
  EXPECT_EQ(req.GetOutputFilename(), "/cache/out.json");
  ASSERT_TRUE(req.GetPreSignedOutputData().has_value());
  EXPECT_EQ(req.GetPreSignedOutputData()->url, "https://s3/x");
  EXPECT_EQ(req.GetPreSignedOutputData()->fields.at("k"), "v");

  req.upload->outputURL.reset();
  EXPECT_FALSE(req.GetPreSignedOutputData().has_value());
  req.category = "scan";
  req.upload->outputURL = PreSignedOutputData{.url = "https://s3/x"};
  // The upload sub-request and its target are still there; changing the category alone is enough
  // to hide both the target and the file name.
  EXPECT_FALSE(req.GetPreSignedOutputData().has_value());
  EXPECT_EQ(req.GetOutputFilename(), "");
}

TEST(RequestTest, DecodedEnvironmentSkipsEmptyAndUndecodableEntriesOnceAndCaches) {
  halvern::testing::LogCapture capture;
  // A decodes to hello. The empty value B and the entry with an empty key are dropped silently,
  // and C is not base64, so it alone causes the warning checked below.
  Request req{.environment = {{"A", util::Base64Encode("hello")}, {"B", ""}, {"", "aGk="}, {"C", "!!"}}};

  const StringMap& env = req.DecodedEnvironment();
  EXPECT_EQ(env, (StringMap{{"A", "hello"}}));
  auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::Warn);
  EXPECT_EQ(records[0].message, "unable to base64 decode environment variable");
  ASSERT_EQ(records[0].attrs.size(), 2u);
  EXPECT_EQ(records[0].attrs[0].key, "key");
  EXPECT_EQ(std::get<std::string>(records[0].attrs[0].value), "C");
  EXPECT_EQ(records[0].attrs[1].key, "count");
  EXPECT_EQ(std::get<std::int64_t>(records[0].attrs[1].value), 1);

  // Cached: later changes do not reach it and no second warning is logged.
  req.environment["D"] = util::Base64Encode("late");
  // The first call stored its result, so D is missing although the environment now holds it.
  // Variables have to be in place before the first decoding.
  EXPECT_EQ(req.DecodedEnvironment(), (StringMap{{"A", "hello"}}));
  EXPECT_EQ(capture.Records().size(), 1u);
}

TEST(RequestTest, DecodedEnvironmentKeepsBinaryValuesAndRejectsUnpaddedBase64) {
  halvern::testing::LogCapture capture;
  // The length 4 is given because the string would otherwise end at the zero byte and hold only
  // the a.
  const std::string binary("a\0b\xff", 4);
  // aGk lacks the = that fills its last group of four. It is refused with a warning instead of
  // being decoded leniently, while BIN keeps its zero byte and its 0xff byte.
  Request req{.environment = {{"BIN", util::Base64Encode(binary)}, {"NOPAD", "aGk"}}};
  EXPECT_EQ(req.DecodedEnvironment(), (StringMap{{"BIN", binary}}));
  EXPECT_EQ(capture.Records().size(), 1u);
}

}  // namespace
}  // namespace halvern::model
