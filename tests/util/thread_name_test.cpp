/*
 * Checks that naming a thread affects just that thread and that a long name is cut to its first
 * fifteen bytes.
 */
#include "util/thread_name.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace halvern::util {
namespace {

TEST(ThreadNameTest, NamesTheCallingThreadOnlyAndKeepsFifteenBytes) {
  // Compared at the end to show that the test's own thread kept its name.
  const std::string before = ThisThreadName();
  std::string named;
  std::string cut;
  std::thread([&] {
    NameThisThread("worker-7");
    named = ThisThreadName();
    NameThisThread("a-name-longer-than-fifteen");
    cut = ThisThreadName();
  }).join();
  EXPECT_EQ(named, "worker-7");
  EXPECT_EQ(cut, "a-name-longer-t");
  EXPECT_EQ(ThisThreadName(), before);
}

}  // namespace
}  // namespace halvern::util
