#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvern::util {
namespace {

TEST(DecodeUTF8Test, CodePointsAndTheirLengths) {
  struct Case {
    std::string text;
    char32_t rune;
    std::size_t length;
  };
  for (const Case& c : std::vector<Case>{
           {std::string("\0x", 2), 0, 1},
           {"a", 'a', 1},
           {"\x7f", 0x7F, 1},
           {"\xc2\x80", 0x80, 2},
           {"\xc3\xa4tail", 0xE4, 2},  // only the first sequence
           {"\xe2\x82\xac", 0x20AC, 3},
           {"\xed\x9f\xbf", 0xD7FF, 3},  // just below the surrogates
           {"\xef\xbf\xbf", 0xFFFF, 3},
           {"\xf0\x9d\x84\x9e", 0x1D11E, 4},
           {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
           // Invalid: one byte consumed, whatever follows.
           {"\x80", kInvalidRune, 1},              // a lone continuation byte
           {"\xc0\xaf", kInvalidRune, 1},          // overlong two bytes
           {"\xc1\xbf", kInvalidRune, 1},          // overlong two bytes
           {"\xe0\x9f\xbf", kInvalidRune, 1},      // overlong three bytes
           {"\xf0\x8f\xbf\xbf", kInvalidRune, 1},  // overlong four bytes
           {"\xed\xa0\x80", kInvalidRune, 1},      // a surrogate
           {"\xf4\x90\x80\x80", kInvalidRune, 1},  // above U+10FFFF
           {"\xf5\x80\x80\x80", kInvalidRune, 1},
           {"\xff", kInvalidRune, 1},
           {"\xe2\x82", kInvalidRune, 1},      // truncated
           {"\xe2\x28\xa1", kInvalidRune, 1},  // not a continuation byte
       }) {
    std::size_t length = 99;
    EXPECT_EQ(DecodeUTF8(c.text, length), c.rune) << ::testing::PrintToString(c.text);
    EXPECT_EQ(length, c.length) << ::testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace halvern::util
