#include "platform/windows/event_source.h"

#include <windows.h>

#include <string>

#include "platform/windows/win_text.h"

namespace halvern::platform::win {
namespace {

constexpr wchar_t kApplicationLogKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
// Messages are free text: the system's generic message file shows them as they are.
constexpr wchar_t kMessageFile[] = L"%SystemRoot%\\System32\\EventCreate.exe";
constexpr DWORD kTypesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

std::wstring keyOf(std::string_view name) { return std::wstring(kApplicationLogKey) + L"\\" + Widen(name); }

util::Status setDword(HKEY key, const wchar_t* value, DWORD data) {
  LSTATUS rc = RegSetValueExW(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof(data));
  if (rc != ERROR_SUCCESS) return util::Wrap("set " + Narrow(value), CodeError(static_cast<DWORD>(rc)));
  return {};
}

util::Status setExpandString(HKEY key, const wchar_t* value, const std::wstring& data) {
  const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
  LSTATUS rc =
      RegSetValueExW(key, value, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(data.c_str()), bytes);
  if (rc != ERROR_SUCCESS) return util::Wrap("set " + Narrow(value), CodeError(static_cast<DWORD>(rc)));
  return {};
}

}  // namespace

util::Status InstallEventSource(std::string_view name) {
  const std::wstring path = keyOf(name);
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return util::Wrap("create registry key", CodeError(static_cast<DWORD>(rc)));
  // A key left behind (an uninstall that could not delete it, a hand-made one) is written over,
  // so that its values are the ones the events need.
  util::Status status = setDword(key, L"CustomSource", 1);
  if (status) status = setExpandString(key, L"EventMessageFile", kMessageFile);
  if (status) status = setDword(key, L"TypesSupported", kTypesSupported);
  RegCloseKey(key);
  return status;
}

util::Status RemoveEventSource(std::string_view name) {
  LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, keyOf(name).c_str());
  if (rc != ERROR_SUCCESS) return util::Wrap("delete registry key", CodeError(static_cast<DWORD>(rc)));
  return {};
}

}  // namespace halvern::platform::win
