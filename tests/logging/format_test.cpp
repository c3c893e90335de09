/*
 * Compares whole formatted lines, byte for byte, with the text and JSON a record must give. Most
 * tests build a Record at one fixed moment, set the time zone and then call FormatText or
 * FormatJSON, so the zone must be set before the call. The two forms differ on purpose in
 * fractions of a second, groups and rendered values, which is why one sample record serves both
 * golden tests. The quoting rules are also tested apart from any record.
 */
#include <gtest/gtest.h>

#include "logging/quote.h"
#include "logging/record_format.h"
#include "test_support.h"

namespace halvern::logging {
namespace {

using namespace std::chrono;
using testing::SetTimeZone;

// 2024-03-01 13:05:09 UTC plus a fraction of a second.
system_clock::time_point fixedTime(nanoseconds fraction) {
  // The sum is in nanoseconds, and the clock's own unit may be coarser; the explicit cast is
  // needed because such a conversion is not implicit.
  return time_point_cast<system_clock::duration>(sys_days{2024y / 3 / 1} + 13h + 5min + 9s + fraction);
}

// Each attribute exercises a rule of its own: a backslash alone, an empty value, an equals sign,
// quotes, control characters, letters outside ASCII, numbers, booleans, nested groups, and values
// rendered separately for text and JSON.
Record sampleRecord() {
  return Record{fixedTime(123456789ns),
                Level::Warn,
                "Request failed",
                {{"path", R"(C:\logs\broker.log)"},
                 {"empty", ""},
                 {"expr", "a=b"},
                 {"said", R"(say "hi")"},
                 {"lines", "one\ntwo\tthree\x01"},
                 {"word", "café"},
                 {"attempt", -3},
                 {"retry", true},
                 {"request", Group{{"messageId", "m-1"}, {"env", Group{{"var", "x y"}}}, {"count", 2}}},
                 {"scan", Rendered{"&{Name:db Timeout:30}", "{\"name\": \"db\",\n \"timeout\": 30}"}},
                 {"upload", Rendered{"<nil>", "null"}}}};
}

TEST(TextFormat, GoldenRecord) {
  // In this notation the sign counts westwards, so -01:00 lies one hour east of UTC: 13:05:09
  // becomes 14:05:09+01:00.
  SetTimeZone("XST-01:00");
  EXPECT_EQ(FormatText(sampleRecord()),
            "time=2024-03-01T14:05:09.123+01:00 level=WARN msg=\"Request failed\""
            R"( path=C:\logs\broker.log empty="" expr="a=b" said="say \"hi\"")"
            R"( lines="one\ntwo\tthree\x01" word=café attempt=-3 retry=true)"
            R"( request.messageId=m-1 request.env.var="x y" request.count=2)"
            R"( scan="&{Name:db Timeout:30}" upload=<nil>)"
            "\n");
}

TEST(JSONFormat, GoldenRecord) {
  SetTimeZone("XST-01:00");
  // Unlike the text form, JSON keeps all nine digits and nests groups. The line break and spaces
  // inside the rendered JSON of "scan" are gone, so a record stays on one line.
  EXPECT_EQ(FormatJSON(sampleRecord()),
            R"({"time":"2024-03-01T14:05:09.123456789+01:00","level":"WARN","msg":"Request failed",)"
            R"("path":"C:\\logs\\broker.log","empty":"","expr":"a=b","said":"say \"hi\"",)"
            R"("lines":"one\ntwo\tthree\u0001","word":"café","attempt":-3,"retry":true,)"
            R"("request":{"messageId":"m-1","env":{"var":"x y"},"count":2},)"
            R"("scan":{"name":"db","timeout":30},"upload":null})"
            "\n");
}

// A rendered value whose JSON form is not JSON must not break the line.
TEST(JSONFormat, MalformedRenderedValueFallsBackToItsText) {
  SetTimeZone("UTC0");
  // The JSON form ends after the colon, so the text form is written instead, as a JSON string.
  const Record record{fixedTime(0ns), Level::Info, "m", {{"v", Rendered{"&{A:1}", "{\"a\":"}}}};
  EXPECT_EQ(FormatJSON(record), R"({"time":"2024-03-01T13:05:09Z","level":"INFO","msg":"m","v":"&{A:1}"})"
                                "\n");
}

// Text cuts the fraction to three digits without rounding: 999999999ns gives .999 and 1000ns gives
// .000. JSON drops trailing zeros, so 120000000ns gives .12 and a whole second has no fraction.
// With XST-14 the hour is 13 + 14 = 27, which is 03 on the next day.
TEST(RecordFormat, TimeFormsAndZoneOffsets) {
  const struct {
    const char* tz;
    nanoseconds fraction;
    const char* text;
    const char* json;
  } cases[] = {
      {"UTC0", 0ns, "2024-03-01T13:05:09.000Z", "2024-03-01T13:05:09Z"},
      {"XST-01:00", 120000000ns, "2024-03-01T14:05:09.120+01:00", "2024-03-01T14:05:09.12+01:00"},
      {"XST+05:30", 999999999ns, "2024-03-01T07:35:09.999-05:30", "2024-03-01T07:35:09.999999999-05:30"},
      {"XST-14", 1000ns, "2024-03-02T03:05:09.000+14:00", "2024-03-02T03:05:09.000001+14:00"},
  };
  for (const auto& c : cases) {
    SetTimeZone(c.tz);
    const Record record{fixedTime(c.fraction), Level::Info, "m", {}};
    EXPECT_EQ(FormatText(record), std::string("time=") + c.text + " level=INFO msg=m\n") << c.tz;
    EXPECT_EQ(FormatJSON(record),
              std::string(R"({"time":")") + c.json + R"(","level":"INFO","msg":"m"})" + "\n")
        << c.tz;
  }
}

TEST(RecordFormat, OffsetLevelsAndEmptyGroups) {
  SetTimeZone("UTC0");
  // Level 2 lies between INFO at 0 and WARN at 4, hence INFO+2. The empty group vanishes from the
  // text line but stays as {} in JSON.
  const Record record{fixedTime(0ns), static_cast<Level>(2), "", {{"g", Group{}}, {"n", 0}}};
  EXPECT_EQ(FormatText(record), "time=2024-03-01T13:05:09.000Z level=INFO+2 msg=\"\" n=0\n");
  EXPECT_EQ(FormatJSON(record), R"({"time":"2024-03-01T13:05:09Z","level":"INFO+2","msg":"","g":{},"n":0})"
                                "\n");
}

// Group keys are joined by full stops, where an empty prefix adds none, and the whole key is
// quoted when any part of it needs quoting.
TEST(TextFormat, FlattenedKeysOfNestedAndEmptyGroups) {
  SetTimeZone("UTC0");
  // In " g..k=1" the outer prefix "g" is not empty, so it takes a stop and the empty inner name,
  // and then "g." takes another stop before "k". With an empty outer name there is nothing to
  // join, and " k=1" remains.
  const struct {
    Attr attr;
    const char* text;
  } cases[] = {
      {{"", Group{{"m", "1"}}}, " m=1"},
      {{"g", Group{{"", "1"}}}, " g.=1"},
      {{"", Group{{"", Group{{"k", "1"}}}}}, " k=1"},
      {{"g", Group{{"", Group{{"k", "1"}}}}}, " g..k=1"},
      {{"g", Group{{"a b", "1"}, {"c", 2}}}, R"( "g.a b"=1 g.c=2)"},
      {{"a=b", Group{{"c", true}}}, R"( "a=b.c"=true)"},
      {{"", "v"}, R"( ""=v)"},
  };
  for (const auto& c : cases) {
    const Record record{fixedTime(0ns), Level::Info, "m", {c.attr}};
    EXPECT_EQ(FormatText(record),
              std::string("time=2024-03-01T13:05:09.000Z level=INFO msg=m") + c.text + "\n")
        << c.text;
  }
}

// A handler keeps one line and formats each record into it again: what was there before stays
// in front, and the next record's line replaces nothing of it.
TEST(RecordFormat, AppendingKeepsWhatIsThere) {
  SetTimeZone("UTC0");
  const Record record{fixedTime(0ns), Level::Info, "m", {{"k", 1}}};
  std::string text = "before\n";
  AppendText(text, record);
  EXPECT_EQ(text, "before\n" + FormatText(record));
  std::string json = "before\n";
  AppendJSON(json, record);
  EXPECT_EQ(json, "before\n" + FormatJSON(record));
}

TEST(TextQuoting, DecidesByContent) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {R"(C:\dir\file)", R"(C:\dir\file)"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"k=v", R"("k=v")"},
      {"q\"", R"("q\"")"},
      {"back\\slash and space", R"("back\\slash and space")"},
      {"bell\a\x7f", R"("bell\a\x7f")"},
      {"esc\x1b[0m", R"("esc\x1b[0m")"},
      {"日本語", "日本語"},
      {"no\u00a0break", R"("no\u00a0break")"},
      {"zero\u200bwidth", R"("zero\u200bwidth")"},
      {"bad\xff", R"("bad\xff")"},
      {"cut\xe6\x97", R"("cut\xe6\x97")"},
      {"overlong\xc0\xaf", R"("overlong\xc0\xaf")"},
  };
  for (const auto& c : cases) {
    std::string out = NeedsQuoting(c.in) ? Quoted(c.in) : c.in;
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JSONFormat, InvalidUTF8StaysValidJSON) {
  SetTimeZone("UTC0");
  // Each invalid byte becomes one replacement character: two in the message, one for the lone lead
  // byte in the value. Keys are escaped as values are.
  const Record record{fixedTime(0ns), Level::Error, "bad\xff\xfe end", {{"k\"ey", "\xc3"}}};
  EXPECT_EQ(FormatJSON(record),
            R"({"time":"2024-03-01T13:05:09Z","level":"ERROR","msg":"bad\ufffd\ufffd end","k\"ey":"\ufffd"})"
            "\n");
}

}  // namespace
}  // namespace halvern::logging
