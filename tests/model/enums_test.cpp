/*
 * Checks how the model's text vocabulary is parsed and printed. The action parsers trim and fold
 * case but let unknown words through, whereas status and error reason parsing yields an empty
 * optional for a text it does not know, and version parsing falls back to Limited.
 */
#include "model/enums.h"

#include <gtest/gtest.h>

namespace halvern::model {
namespace {

TEST(VocabularyTest, ParseOperationsTrimAndNormaliseCase) {
  EXPECT_EQ(ParseActionCategory(" Scan "), "scan");
  EXPECT_EQ(ParseActionCategory("UPLOAD"), "upload");
  EXPECT_EQ(ParseActionCategory("\tVerification\n"), "verification");
  EXPECT_EQ(ParseActionCategory("  "), "");
  // Unknown values pass through normalised.
  EXPECT_EQ(ParseActionCategory(" Teleport "), "teleport");
  EXPECT_EQ(ParseActionType(" checkout "), "CHECKOUT");
  EXPECT_EQ(ParseActionType("Scan"), "SCAN");
  EXPECT_EQ(ParseActionSource("Local "), "local");
  EXPECT_EQ(ParseActionSource(" REMOTE"), "remote");
}

TEST(VocabularyTest, StatusAndReasonTextsRoundTrip) {
  for (const auto s : {Status::Success, Status::Fail, Status::SuccessWithError}) {
    EXPECT_EQ(ParseStatus(ToString(s)), s);
  }
  EXPECT_EQ(ToString(Status::SuccessWithError), "SUCCESS_WITH_ERROR");
  // Status texts are matched exactly, so lower case is refused here, unlike in the action parsers.
  EXPECT_FALSE(ParseStatus("success").has_value());
  EXPECT_FALSE(ParseStatus("").has_value());

  // The loop casts integers, so it relies on the reasons being numbered without gaps from 0 up to
  // BrokerConfig; a reason placed after BrokerConfig would not be visited.
  for (int i = 0; i <= static_cast<int>(ErrorReason::BrokerConfig); ++i) {
    const auto r = static_cast<ErrorReason>(i);
    EXPECT_EQ(ParseErrorReason(ToString(r)), r) << ToString(r);
  }
  EXPECT_EQ(ToString(ErrorReason::None), "");
  EXPECT_EQ(ToString(ErrorReason::ActionScriptRetrieval), "ACTION_SCRIPT_RETRIEVAL");
  EXPECT_FALSE(ParseErrorReason("BOGUS").has_value());
}

TEST(VocabularyTest, VersionTypeFromSource) {
  const std::pair<const char*, VersionType> cases[] = {
      {"local", VersionType::Local}, {"Local ", VersionType::Local}, {" ANY", VersionType::Any},
      {"3", VersionType::Limited},   {"", VersionType::Limited},     {"remote", VersionType::Limited},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(VersionTypeFromSource(text), want) << '"' << text << '"';
  EXPECT_EQ(static_cast<int>(VersionType::Any), 1);
}

}  // namespace
}  // namespace halvern::model
