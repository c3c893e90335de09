/*
 * Exercises the sweep that deletes temporary files abandoned in the script cache. The main test
 * fills a directory with one real leftover, one handmade match and many near misses, runs the
 * sweep once, then compares both the remaining names and the log records. A second test covers a
 * directory that does not exist.
 */
#include "script/partial_downloads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "script/temp_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace halvern::script {
namespace {

namespace fs = std::filesystem;

// Returns a set because directory iteration has no fixed order. It lists direct entries without
// descending.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(PartialDownloadsTest, RemovesOnlyWhatTheDownloaderLeftHalfWritten) {
  testing::TempDir dir;
  const fs::path cache = dir / "cache";
  // Made the way a download makes it, then abandoned.
  auto abandoned = CreateTempFile((cache.string() + "/aws-admin-p-1-CHECKOUT-3.ps1"));
  ASSERT_FALSE(abandoned) << "the cache directory does not exist yet";
  fs::create_directories(cache);
  // Using the real temporary file maker ties the sweep to its naming: a change of suffix on one
  // side alone fails this test.
  abandoned = CreateTempFile((cache / "aws-admin-p-1-CHECKOUT-3.ps1").string());
  ASSERT_TRUE(abandoned) << abandoned.error().Text();
  (*abandoned)->Close();
  // The maker picks the suffix, so the name is read back for the log comparison at the end.
  const std::string abandonedName = fs::path((*abandoned)->Path()).filename().string();

  // Of these, just "aws-db-scan-9c1e.part-Zz09aB" has to go. The others miss the pattern by one
  // trait: no suffix, five or seven characters instead of six, a dash among them, text after them,
  // or nothing in front of ".part-".
  for (const char* name :
       {"aws-admin-p-1-CHECKOUT-3.ps1", "aws-db-scan-9c1e.part-Zz09aB", "scan.part-abcde",
        "scan.part-abcdefg", "scan.part-abc-ef", "scan.part-abcdef.json", ".part-abcdef"}) {
    testing::WriteFile(cache / name, "x");
  }
  // From here on the names do match, and the entries must survive for what or where they are: a
  // folder, a file one level down, a file outside the cache and a link to it.
  fs::create_directories(cache / "folder.part-abcdef");
  fs::create_directories(cache / "sub");
  testing::WriteFile(cache / "sub" / "nested.ps1.part-abcdef", "x");
  testing::WriteFile(dir / "outside.part-abcdef", "x");
  fs::create_symlink(dir / "outside.part-abcdef", cache / "link.part-abcdef");

  halvern::testing::LogCapture log;
  RemovePartialDownloads(cache.string());
  EXPECT_EQ(namesIn(cache),
            (std::set<std::string>{"aws-admin-p-1-CHECKOUT-3.ps1", "scan.part-abcde", "scan.part-abcdefg",
                                   "scan.part-abc-ef", "scan.part-abcdef.json", ".part-abcdef",
                                   "folder.part-abcdef", "sub", "link.part-abcdef"}));
  EXPECT_TRUE(fs::exists(cache / "sub" / "nested.ps1.part-abcdef"));
  EXPECT_TRUE(fs::exists(dir / "outside.part-abcdef"));
  // Each removal logs the file, so this set must equal the names missing from the listing above.
  std::set<std::string> logged;
  for (const auto& r : log.Records()) {
    EXPECT_EQ(r.message, "Removed partial script download");
    logged.insert(fs::path(halvern::testing::LogCapture::Attr(r, "file")).filename().string());
  }
  EXPECT_EQ(logged, (std::set<std::string>{abandonedName, "aws-db-scan-9c1e.part-Zz09aB"}));
}

TEST(PartialDownloadsTest, MissingDirectoryIsNoError) {
  testing::TempDir dir;
  halvern::testing::LogCapture log;
  RemovePartialDownloads((dir / "absent").string());
  EXPECT_TRUE(log.Records().empty());
}

}  // namespace
}  // namespace halvern::script
