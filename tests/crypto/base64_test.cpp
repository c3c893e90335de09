#include "util/base64.h"

#include <gtest/gtest.h>

namespace halvern::util {
namespace {

TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\x00", 3), "+/8A"},
  };
  for (const auto& [plain, text] : vectors) {
    EXPECT_EQ(Base64Encode(plain), text);
    const auto back = Base64Decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64Test, RejectsAnythingButStrictPaddedStandardText) {
  const std::pair<const char*, int> cases[] = {
      {"Zg", 2},          // padding missing
      {"Zm8", 3},         // padding missing
      {"Zg=", 2},         // padding short
      {"Zg===", 2},       // too long
      {"Z===", 1},        // a single character cannot carry a byte
      {"====", 0},        //
      {"Zg==Zg==", 2},    // padding in the middle
      {"Zm9v\nYmFy", 4},  // no white space
      {" Zm9v", 0},       //
      {"Zm9-", 3},        // URL alphabet
      {"Zm_v", 2},        //
      {"Zm9v!A==", 4},    //
  };
  for (const auto& [text, offset] : cases) {
    const auto r = Base64Decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), "illegal base64 data at input byte " + std::to_string(offset)) << text;
  }
}

}  // namespace
}  // namespace halvern::util
