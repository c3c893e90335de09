#include "app/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace halvern::app {
namespace {

TEST(FormatUUIDv4, SetsVersionAndVariantBitsOnly) {
  std::array<std::uint8_t, 16> zeros{}, ones{};
  ones.fill(0xFF);
  std::array<std::uint8_t, 16> counting{};
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(FormatUUIDv4(zeros), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(FormatUUIDv4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(FormatUUIDv4(counting), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(GenerateUUID, CanonicalVersion4AndFresh) {
  const std::regex canonical("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = GenerateUUID();
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_TRUE(std::regex_match(*id, canonical)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace halvern::app
