/*
 * Checks how ParseCommand() splits a command line into tokens. A table of named cases feeds one
 * parameterised test that compares the tokens in order, and a separate test covers very long ones.
 * The cases show that quotes end a token as well as protect blanks, so the result differs from
 * what a shell would produce.
 */
#include "executor/command_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvern::executor {
namespace {

using ::testing::ElementsAreArray;

struct TokenCase {
  std::string name;
  std::string line;
  std::vector<std::string> tokens;
};

class ParseCommandTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(ParseCommandTest, Tokens) {
  EXPECT_THAT(ParseCommand(GetParam().line), ElementsAreArray(GetParam().tokens));
}

// A quoted run is a token of its own even where it touches text: --name="alpha beta" gives --name=
// and alpha beta. An empty pair stays as its two quote characters, while a quote without a partner
// is dropped and splits the text, so x"y gives x and y. A backslash does not escape the quote
// after it. The NUL case passes the length 7 because a plain literal would end at its zero byte.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseCommandTest,
    ::testing::Values(TokenCase{"Empty", "", {}}, TokenCase{"OnlyBlanks", " \t\r\n\f ", {}},
                      TokenCase{"Plain", "  sh  -c   x ", {"sh", "-c", "x"}},
                      TokenCase{"WindowsPathsQuoted",
                                R"("C:\Program Files\Tool\tool.exe" -File 'C:\s p\a.ps1' x)",
                                {R"(C:\Program Files\Tool\tool.exe)", "-File", R"(C:\s p\a.ps1)", "x"}},
                      TokenCase{"QuotedRunTouchingText", R"(--name="alpha beta")", {"--name=", "alpha beta"}},
                      TokenCase{"QuotedRunBeforeText", R"("a b"c)", {"a b", "c"}},
                      TokenCase{"Apostrophe", "it's", {"it", "s"}},
                      TokenCase{"EmptyDoubleQuotes", R"(a "" b)", {"a", R"("")", "b"}},
                      TokenCase{"EmptySingleQuotes", "a '' b", {"a", "''", "b"}},
                      TokenCase{"UnmatchedQuoteDropped", R"(echo "abc)", {"echo", "abc"}},
                      TokenCase{"OtherQuoteInsideQuotes", R"("it's" 'say "hi"')", {"it's", R"(say "hi")"}},
                      TokenCase{"BackslashIsOrdinary", R"(a\"b" c)", {R"(a\)", "b", "c"}},
                      TokenCase{"QuotedNewlineKept", "\"a\nb\"", {"a\nb"}},
                      // Vertical tab is not whitespace here.
                      TokenCase{"VerticalTabIsText", "a\vb", {"a\vb"}},
                      TokenCase{"UnmatchedSingleQuoteDropped", "echo 'abc d", {"echo", "abc", "d"}},
                      TokenCase{"UnmatchedQuoteSplitsText", R"(x"y)", {"x", "y"}},
                      TokenCase{"UnmatchedQuoteAfterAPair", R"("a" "b)", {"a", "b"}},
                      TokenCase{"QuoteInsideTheOtherKindUnmatchedAfter", R"("'"')", {"'"}},
                      TokenCase{"AdjacentEmptyPairs", R"("""")", {R"("")", R"("")"}},
                      TokenCase{"AdjacentQuotedRuns", R"("a"'b'c)", {"a", "b", "c"}},
                      TokenCase{"BlanksInsideQuotesKept", "' \t a \r\f'", {" \t a \r\f"}},
                      TokenCase{"OnlyAQuote", R"(")", {}},
                      TokenCase{"NulAndHighBytesAreText",
                                std::string("a\0b \xc3\xa4\xff", 7),
                                {std::string("a\0b", 3), "\xc3\xa4\xff"}}),
    [](const auto& test) { return test.param.name; });

TEST(ParseCommandLongInput, LongTokensDoNotExhaustTheStack) {
  // 131072 characters, used once bare and once quoted. A matcher that recursed for each character
  // could run out of stack on either form.
  std::string big(1 << 17, 'x');
  auto tokens = ParseCommand("run " + big + " '" + big + "'");
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[1].size(), big.size());
  EXPECT_EQ(tokens[2].size(), big.size());
}

}  // namespace
}  // namespace halvern::executor
