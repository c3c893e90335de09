#include <windows.h>
// windows.h first: the tool help declarations need its types.
#include <tlhelp32.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "platform/service_manager.h"
#include "platform/win_command_line.h"
#include "platform/windows/event_source.h"
#include "platform/windows/win_text.h"

namespace halvern::platform {
namespace {

// A service manager or service handle, closed with it.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE Get() const { return h_; }

 private:
  SC_HANDLE h_;
};

// The manager's refusals say what to do about them: most operators first meet the service
// commands in a prompt that is not elevated.
util::Error scmError(DWORD code) {
  if (code == ERROR_ACCESS_DENIED) {
    return util::Error(win::ErrorText(code) +
                       " Run the command from an elevated prompt (Run as administrator), or have the "
                       "service's rights granted to this account.");
  }
  return win::CodeError(code);
}
util::Error lastScmError() { return scmError(GetLastError()); }

DWORD rightsFor(ServiceAccess access) {
  switch (access) {
    case ServiceAccess::Query:
      return SERVICE_QUERY_STATUS;
    case ServiceAccess::StartStop:
      return SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS;
    case ServiceAccess::Remove:
      return DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS;
  }
  return SERVICE_QUERY_STATUS;
}

DWORD millisecondsOf(std::chrono::seconds s) { return static_cast<DWORD>(s.count() * 1000); }

// Restart after an unclean end, and treat a stop that reports a failure (a service-specific exit
// code) like a crash; the system's shut-down waits for the stop as long as the broker may take.
// Each setting that cannot be made is a warning: the service runs without it.
void setRecovery(SC_HANDLE service, const ServiceEntry& entry) {
  auto warn = [](const char* what) {
    logging::Warn("Could not set the service's recovery", {{"setting", what}, {"error", lastScmError()}});
  };
  std::vector<SC_ACTION> actions;
  for (auto delay : entry.restartDelays) actions.push_back({SC_ACTION_RESTART, millisecondsOf(delay)});
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = static_cast<DWORD>(entry.failureResetAfter.count());
  failure.cActions = static_cast<DWORD>(actions.size());
  failure.lpsaActions = actions.data();
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) warn("failure actions");
  SERVICE_FAILURE_ACTIONS_FLAG onFailedStop{TRUE};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onFailedStop)) {
    warn("failure actions on a stop with an error");
  }
  SERVICE_PRESHUTDOWN_INFO preshutdown{millisecondsOf(entry.shutdownTimeLimit)};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown)) {
    warn("preshutdown time-out");
  }
}

ServiceState stateOf(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return ServiceState::Stopped;
    case SERVICE_START_PENDING:
      return ServiceState::StartPending;
    case SERVICE_STOP_PENDING:
      return ServiceState::StopPending;
    default:
      // Running, or paused and on the way to or from it: not stopped, which is what callers ask.
      return ServiceState::Running;
  }
}

class ScmService final : public ManagedService {
 public:
  explicit ScmService(SC_HANDLE h) : h_(h) {}

  util::Status Delete() override {
    if (!DeleteService(h_.Get())) return util::Fail(lastScmError());
    return {};
  }

  util::Status Start() override {
    if (!StartServiceW(h_.Get(), 0, nullptr)) return util::Fail(lastScmError());
    return {};
  }

  util::Result<ServiceState> SendStop() override {
    SERVICE_STATUS status{};
    if (!ControlService(h_.Get(), SERVICE_CONTROL_STOP, &status)) return util::Fail(lastScmError());
    return stateOf(status.dwCurrentState);
  }

  util::Result<ServiceState> Query() override {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(h_.Get(), &status)) return util::Fail(lastScmError());
    return stateOf(status.dwCurrentState);
  }

 private:
  ScHandle h_;
};

class ScmConnection final : public ServiceManagerConnection {
 public:
  explicit ScmConnection(SC_HANDLE h) : h_(h) {}

  util::Result<std::unique_ptr<ManagedService>> Open(std::string_view name, ServiceAccess access) override {
    SC_HANDLE s = OpenServiceW(h_.Get(), win::Widen(name).c_str(), rightsFor(access));
    if (s == nullptr) return util::Fail(lastScmError());
    return std::make_unique<ScmService>(s);
  }

  // Own process, automatic start, normal error control, the default account; no dependencies and
  // no load order group.
  util::Result<std::unique_ptr<ManagedService>> Create(const ServiceEntry& entry) override {
    const std::wstring name = win::Widen(entry.name);
    const std::wstring display = win::Widen(entry.displayName);
    const std::wstring command =
        win::Widen(BuildWindowsCommandLine(win::Narrow(entry.executable.wstring()), {}));
    SC_HANDLE s = CreateServiceW(h_.Get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                 command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (s == nullptr) return util::Fail(lastScmError());
    auto service = std::make_unique<ScmService>(s);

    std::wstring description = win::Widen(entry.description);
    SERVICE_DESCRIPTIONW info{description.data()};
    if (!ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &info)) {
      util::Error error = lastScmError();
      // An entry without its description is not the one asked for.
      (void)service->Delete();
      return util::Fail(error);
    }
    setRecovery(s, entry);
    return service;
  }

 private:
  ScHandle h_;
};

util::Result<DWORD> parentProcessID() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return util::Fail(win::LastError());
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      CloseHandle(snapshot);
      return entry.th32ParentProcessID;
    }
  }
  CloseHandle(snapshot);
  return util::Fail("process not found in the process list");
}

// Empty when the process no longer exists.
util::Result<std::wstring> imageOf(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) return std::wstring();
  if (process == nullptr) return util::Fail(win::LastError());
  std::vector<wchar_t> buffer(32768);
  DWORD size = static_cast<DWORD>(buffer.size());
  BOOL ok = QueryFullProcessImageNameW(process, 0, buffer.data(), &size);
  util::Error error = ok ? util::Error() : win::LastError();
  CloseHandle(process);
  if (!ok) return util::Fail(error);
  return std::wstring(buffer.data(), size);
}

class ScmManager final : public ServiceManager {
 public:
  util::Result<std::unique_ptr<ServiceManagerConnection>> Connect(bool forCreate) override {
    const DWORD rights = SC_MANAGER_CONNECT | (forCreate ? SC_MANAGER_CREATE_SERVICE : 0);
    SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, rights);
    if (h == nullptr) return util::Fail(lastScmError());
    return std::make_unique<ScmConnection>(h);
  }

  util::Status InstallEventSource(std::string_view name) override { return win::InstallEventSource(name); }
  util::Status RemoveEventSource(std::string_view name) override { return win::RemoveEventSource(name); }

  // A service is a child of the service control manager (services.exe in the system folder); a
  // console program, even one started by SYSTEM, has another parent. The parent alone decides:
  // services run in session 0 on Windows, but in the user's session under wine.
  util::Result<bool> StartedByManager() override {
    auto parent = parentProcessID();
    if (!parent) return util::Fail(parent.error());
    auto image = imageOf(*parent);
    if (!image) return util::Fail(image.error());
    // The service manager outlives its services: a parent that has ended was something else.
    if (image->empty()) return false;
    std::wstring manager(MAX_PATH, L'\0');
    UINT n = GetSystemDirectoryW(manager.data(), static_cast<UINT>(manager.size()));
    if (n == 0 || n >= manager.size()) return util::Fail(win::LastError());
    manager.resize(n);
    manager += L"\\services.exe";
    return CompareStringOrdinal(image->c_str(), -1, manager.c_str(), -1, TRUE) == CSTR_EQUAL;
  }
};

}  // namespace

std::unique_ptr<ServiceManager> NewServiceManager() { return std::make_unique<ScmManager>(); }

}  // namespace halvern::platform
