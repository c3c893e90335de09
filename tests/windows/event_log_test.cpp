/*
 * Checks registering a Windows event source under the Application log, and reporting through it.
 * The first test looks straight into the registry after installing, damaging, reinstalling and
 * removing a source; the second sends one event of each listed type through the service host. Both
 * write below HKEY_LOCAL_MACHINE, which normally takes an elevated account.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/service_host.h"
#include "platform/windows/event_source.h"
#include "platform/windows/win_text.h"

namespace halvern::platform {
namespace {

using ::testing::HasSubstr;

const std::wstring kApplicationLog = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// A source name of this run only, so that a source left behind by an earlier run cannot interfere.
std::string sourceName() { return "Halvern Test Source " + std::to_string(GetCurrentProcessId()); }

// Empty when the key or value is missing, and also when the value is not a DWORD, so a wrong type
// fails the comparison too.
std::optional<DWORD> readDword(const std::wstring& key, const wchar_t* value) {
  DWORD data = 0, size = sizeof data;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_REG_DWORD, nullptr, &data, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return data;
}

std::optional<std::wstring> readExpandString(const std::wstring& key, const wchar_t* value) {
  wchar_t data[512];
  // Counted in bytes: 1024 for the 512 characters. A longer value makes the call fail and gives an
  // empty result.
  DWORD size = sizeof data;
  DWORD type = 0;
  // Unexpanded: the value must keep its %SystemRoot% for the event viewer to resolve.
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, data,
                   &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(data);
}

bool keyExists(const std::wstring& key) {
  HKEY h = nullptr;
  // Any failure to open counts as absent, including denied access.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

TEST(EventLogTest, SourceIsRegisteredWithItsValuesRepairedAndRemoved) {
  const std::string name = sourceName();
  const std::wstring key = kApplicationLog + win::Widen(name);
  ASSERT_TRUE(win::InstallEventSource(name));
  EXPECT_EQ(readDword(key, L"CustomSource"), 1u);
  EXPECT_EQ(readDword(key, L"TypesSupported"), 7u);
  EXPECT_EQ(readExpandString(key, L"EventMessageFile"), L"%SystemRoot%\\System32\\EventCreate.exe");

  // A key left behind with wrong values is repaired by the next install.
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &h), ERROR_SUCCESS);
  // One value is now missing and the other gets a wrong number, so the install has to write both
  // even though the key exists.
  RegDeleteValueW(h, L"EventMessageFile");
  const DWORD wrong = 1;
  RegSetValueExW(h, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&wrong), sizeof wrong);
  RegCloseKey(h);
  ASSERT_TRUE(win::InstallEventSource(name));
  EXPECT_EQ(readDword(key, L"TypesSupported"), 7u);
  EXPECT_EQ(readExpandString(key, L"EventMessageFile"), L"%SystemRoot%\\System32\\EventCreate.exe");

  ASSERT_TRUE(win::RemoveEventSource(name));
  EXPECT_FALSE(keyExists(key));
  // Removing twice is an error, not a silent success.
  auto gone = win::RemoveEventSource(name);
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().Text(), HasSubstr("delete registry key"));
}

TEST(EventLogTest, OpenSourceReportsEachEventType) {
  // The suffix keeps this key apart from the other test's, which has the same base name when run
  // in the same process.
  const std::string name = sourceName() + " events";
  ASSERT_TRUE(win::InstallEventSource(name));
  auto host = NewServiceHost();
  auto source = host->OpenEventSource(name);
  ASSERT_TRUE(source) << source.error().Text();
  for (auto type : {EventType::Information, EventType::Warning, EventType::Error}) {
    auto reported = (*source)->Report(type, 1, "HalvernBroker service running");
    EXPECT_TRUE(reported) << reported.error().Text();
  }
  // Lets go of the source before its registration is removed.
  source->reset();
  EXPECT_TRUE(win::RemoveEventSource(name));
}

}  // namespace
}  // namespace halvern::platform
