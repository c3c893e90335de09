/*
 * Checks that an empty or blank build version turns into the development text and a filled one
 * passes through unchanged.
 */
#include "config/version.h"

#include <gtest/gtest.h>

namespace halvern::config {
namespace {

TEST(BrokerVersion, EmptyBuildVersionFallsBackToDevText) {
  EXPECT_EQ(ResolveBrokerVersion(""), "3.1.0-dev");
  EXPECT_EQ(ResolveBrokerVersion(" \n"), "3.1.0-dev");
  EXPECT_EQ(ResolveBrokerVersion("3.1.0"), "3.1.0");
  EXPECT_FALSE(BrokerVersion().empty());
}

}  // namespace
}  // namespace halvern::config
