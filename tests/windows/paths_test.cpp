// Folders whose names hold blanks, letters beyond ASCII and the characters cmd.exe treats
// specially, through every place where the broker opens or looks up a file named in its
// configuration or made by it.
#include <gtest/gtest.h>
#include <windows.h>
// windows.h first: the security calls need its types.
#include <aclapi.h>

#include <filesystem>
#include <string>

#include "config/config.h"
#include "config/env.h"
#include "executor/command_executor.h"
#include "executor/scan_action_executor.h"
#include "executor/upload_action_executor.h"
#include "httpclient/tls_config.h"
#include "logging/rolling_writer.h"
#include "platform/private_directory.h"
#include "script/local_resolver.h"
#include "util/fake_clock.h"
#include "util/utf8_path.h"
#include "windows/test_dir.h"
#include "windows/tls_server.h"

namespace halvern {
namespace {

namespace fs = std::filesystem;

// UTF-8 spelled as bytes, whatever the compiler's execution character set.
const char* const kFolderNames[] = {
    "plain",
    "with blank",
    "Halvern Br\xc3\xbc"
    "cke",
    "\xce\xa9mega",
    "A&B",
    "Program Files (x86)",
};

// Makes a folder with the tested name inside a test directory before each test. Paths cross
// between UTF-8 text, which the broker's functions take, and fs::path, which the file system calls
// take; in() gives the text form of a file in the folder.
class PathsTest : public ::testing::TestWithParam<const char*> {
 protected:
  PathsTest() { fs::create_directories(folder()); }
  // The folder as the broker gets it: UTF-8 text.
  std::string folderText() const { return util::ToUtf8(folder()); }
  // FromUtf8 is needed because Windows reads a path built from a plain narrow string in the active
  // code page, which could garble the names beyond ASCII.
  fs::path folder() const { return dir_.Path() / util::FromUtf8(GetParam()); }
  std::string in(const std::string& name) const { return util::ToUtf8(folder() / util::FromUtf8(name)); }

  testing::TestDir dir_;
};

TEST_P(PathsTest, ALocalScriptIsFound) {
  testing::WriteText(folder() / "run.cmd", "@echo off\r\necho ok\r\n");
  model::Request request;
  request.messageID = "m-1";
  EXPECT_EQ(script::LocalResolver().GetScript({.script = in("run.cmd")}, request), in("run.cmd"));
}

// The scan script writes to the path it finds in an environment variable, so that path has to
// survive the trip through cmd.exe. The result must name that same file, lying in the cache.
TEST_P(PathsTest, AScanWritesItsOutputInTheCacheAndItMayBeUploaded) {
  const std::string cache = in("cache");
  fs::create_directories(util::FromUtf8(cache));
  testing::WriteText(folder() / "scan.cmd",
                     "@echo off\r\necho {}> \"%BROKER_INJECTED_SCAN_OUTPUT_PATH%\"\r\n");
  executor::CommandExecutor commands;
  // Fixes the time stamp in the file name: 1709307900 seconds after the epoch is 2024-03-01
  // 15:45:00 UTC, hence 20240301T154500Z.
  util::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1709307900))};
  executor::ScanActionExecutor scan(cache, commands, clock);
  model::Request request;
  request.messageID = "abc:def";
  request.category = "scan";
  request.scan = model::ScanRequest{.name = "db", .resourceType = "pg", .action = "scan"};
  // Quoted, so that cmd.exe takes a folder with a blank or an ampersand as one path.
  auto result = scan.ExecuteResourceAction(request, "\"" + in("scan.cmd") + "\"");
  ASSERT_EQ(result.exitCode, 0) << result.stdErr;
  // Resource type, name and action come first, then the message ID up to its colon, abc from
  // abc:def; a colon cannot stand in a Windows file name.
  EXPECT_EQ(result.outputFilename,
            util::ToUtf8(util::FromUtf8(cache) / "pg-db-scan-abc-20240301T154500Z-out.json"));
  EXPECT_TRUE(fs::exists(util::FromUtf8(result.outputFilename)));
  EXPECT_TRUE(executor::IsScanOutputInCache(result.outputFilename, cache));
  // The same file name one folder up is refused: the place counts, not the name.
  EXPECT_FALSE(executor::IsScanOutputInCache(in("pg-db-scan-abc-20240301T154500Z-out.json"), cache));
}

TEST_P(PathsTest, ACAFileIsRead) {
  auto ca = testing::MintCertificate("Paths Test CA", nullptr);
  testing::WriteText(folder() / "ca.pem", testing::CertificatePEM(ca.cert.get()));
  EXPECT_TRUE(httpclient::CustomTLSConfig(in("ca.pem")).has_value());
}

TEST_P(PathsTest, TheLogFileIsWrittenWhereConfigured) {
  const std::string file = util::ToUtf8(folder() / "logs" / "halvern-broker.log");
  // The logs folder does not exist yet, so it has to be made on the writer's side.
  logging::RollingWriter writer(file, 1, 1, 1048576, [] { return std::chrono::system_clock::now(); });
  ASSERT_TRUE(writer.Write("a record\n").status);
  // The writer is still open, so the record must already be in the file and the file open to other
  // readers.
  std::ifstream written(folder() / "logs" / "halvern-broker.log");
  std::string line;
  ASSERT_TRUE(std::getline(written, line)) << "no log file in " << folderText();
  EXPECT_EQ(line, "a record");
}

TEST_P(PathsTest, TheConfigurationNamedByTheEnvironmentIsLoaded) {
  testing::WriteText(folder() / "broker-config.yml",
                     "config:\n  version: 2\n  bootstrap:\n    tenant_subdomain: acme\n");
  testing::ScopedEnv named("HALVERN_BROKER_CONFIG", in("broker-config.yml"));
  auto path = util::GetEnv("HALVERN_BROKER_CONFIG");
  ASSERT_TRUE(path);
  // A lossy conversion on the way into or out of the environment would change this text.
  EXPECT_EQ(*path, in("broker-config.yml"));
  auto loaded = config::Load(*path, [](const std::string&) { return std::string(); });
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->bootstrap.tenantSubdomain, "acme");
}

INSTANTIATE_TEST_SUITE_P(Folders, PathsTest, ::testing::ValuesIn(kFolderNames));

// The configuration folder that install makes is for SYSTEM and the Administrators only, and
// inherits nothing from the folder it is in.
TEST(PrivateDirectoryTest, OnlySystemAndAdministratorsHaveAccess) {
  testing::TestDir dir;
  const fs::path config = dir.Path() / "config";
  auto made = platform::CreatePrivateDirectory(config);
  ASSERT_TRUE(made) << made.error().Text();
  // The value tells whether this call made the folder: true here, false the second time.
  EXPECT_TRUE(*made);
  auto again = platform::CreatePrivateDirectory(config);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "an existing folder is left as it is";
  // Wine keeps no access control lists on files: what was asked for cannot be read back there.
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll"); GetProcAddress(ntdll, "wine_get_version") != nullptr) {
    GTEST_SKIP() << "wine keeps no file ACLs";
  }

  // Points into descriptor, so it is freed with it and must not be used after LocalFree.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(config.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &dacl, nullptr, &descriptor),
            ERROR_SUCCESS);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing inherited from the parent";
  // A null list would mean full access for everyone, unlike an empty one, which grants none.
  ASSERT_NE(dacl, nullptr);
  std::vector<WELL_KNOWN_SID_TYPE> granted;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // The header is common to all entry types; SidStart, where the SID begins inside the entry,
    // can be read only once the type is known.
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    PSID sid = &allowed->SidStart;
    if (IsWellKnownSid(sid, WinLocalSystemSid)) {
      granted.push_back(WinLocalSystemSid);
    } else if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      granted.push_back(WinBuiltinAdministratorsSid);
    } else {
      ADD_FAILURE() << "access for another account";
    }
  }
  LocalFree(descriptor);
  // The list must match exactly: an entry missing, repeated or in the other order fails.
  EXPECT_EQ(granted, (std::vector<WELL_KNOWN_SID_TYPE>{WinLocalSystemSid, WinBuiltinAdministratorsSid}));
}

}  // namespace
}  // namespace halvern
