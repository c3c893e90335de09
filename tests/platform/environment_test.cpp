/*
 * Checks how MergeEnvironment lays extra variables over a list of NAME=value entries, keeping one
 * entry per name. A later value takes the place of the first entry with its name, and new names go
 * to the end.
 */
#include "platform/environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvern::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(MergeEnvironmentTest, LaterEntryWinsInPlaceOfTheFirst) {
  std::vector<std::string> base = {"A=1", "PATH=/bin", "B=2"};
  EXPECT_THAT(MergeEnvironment(base, {{"PATH", "/x"}, {"C", "3"}}, false),
              ElementsAre("A=1", "PATH=/x", "B=2", "C=3"));
}

TEST(MergeEnvironmentTest, CaseOfNamesMattersOnlyWhenAsked) {
  std::vector<std::string> base = {"Path=C:\\Windows", "=C:=C:\\dir"};
  // With case ignored, the new entry takes over the slot and brings its own spelling of the name.
  EXPECT_THAT(MergeEnvironment(base, {{"PATH", "D:\\"}}, true), ElementsAre("PATH=D:\\", "=C:=C:\\dir"));
  EXPECT_THAT(MergeEnvironment(base, {{"PATH", "D:\\"}}, false),
              UnorderedElementsAre("Path=C:\\Windows", "=C:=C:\\dir", "PATH=D:\\"));
}

TEST(MergeEnvironmentTest, DuplicatesInTheInheritedListCollapse) {
  // An entry without an equals sign is kept as it is.
  EXPECT_THAT(MergeEnvironment({"A=1", "A=2", "NOVALUE"}, {}, false), ElementsAre("A=2", "NOVALUE"));
}

}  // namespace
}  // namespace halvern::platform
