#include "platform/service_host.h"

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/windows/win_text.h"

namespace halvern::platform {
namespace {

// The one service of this process while the dispatcher runs. The manager calls the service's
// main function without a context argument, so it finds its state here.
struct Dispatch {
  std::wstring name;
  ServiceHandler* handler = nullptr;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  ChangeRequestQueue requests;
  std::mutex mu;
  ServiceStatus current;  // the last status reported, sent back with each change request
};

Dispatch* activeDispatch = nullptr;

SERVICE_STATUS toWindows(const ServiceStatus& s) {
  SERVICE_STATUS out{};
  out.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  out.dwCurrentState = static_cast<DWORD>(s.state);
  out.dwControlsAccepted = s.accepts;
  out.dwWin32ExitCode = s.win32ExitCode;
  out.dwServiceSpecificExitCode = s.serviceExitCode;
  out.dwCheckPoint = s.checkPoint;
  out.dwWaitHint = s.waitHint;
  return out;
}

// Sends the handler's reports to the manager, except the final stopped one: that one goes once the
// handler has returned, carrying its exit code, and nothing may follow it.
class Reporter final : public StatusReporter {
 public:
  explicit Reporter(Dispatch& d) : d_(d) {}

  void Report(const ServiceStatus& status) override {
    std::lock_guard lock(d_.mu);
    d_.current = status;
    if (status.state == ServiceState::Stopped) return;
    SERVICE_STATUS s = toWindows(status);
    // A refused report changes nothing the service could act on; the next one tries again.
    (void)SetServiceStatus(d_.statusHandle, &s);
  }

  void Finish(const ServiceExit& exit) {
    std::lock_guard lock(d_.mu);
    ServiceStatus status;
    status.state = ServiceState::Stopped;
    if (exit.serviceSpecific) {
      status.win32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      status.serviceExitCode = exit.exitCode;
    } else {
      status.win32ExitCode = exit.exitCode;
    }
    d_.current = status;
    SERVICE_STATUS s = toWindows(status);
    (void)SetServiceStatus(d_.statusHandle, &s);
  }

 private:
  Dispatch& d_;
};

DWORD WINAPI controlHandler(DWORD control, DWORD /*eventType*/, LPVOID /*eventData*/, LPVOID context) {
  auto* d = static_cast<Dispatch*>(context);
  ChangeRequest request;
  request.control = control;
  {
    std::lock_guard lock(d->mu);
    request.current = d->current;
  }
  d->requests.Push(request);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  Dispatch* d = activeDispatch;
  d->statusHandle = RegisterServiceCtrlHandlerExW(d->name.c_str(), controlHandler, d);
  if (d->statusHandle == nullptr) return;
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(win::Narrow(argv[i]));
  Reporter reporter(*d);
  ServiceExit exit = d->handler->Execute(args, d->requests, reporter);
  reporter.Finish(exit);
}

class EventLogSource final : public EventSource {
 public:
  explicit EventLogSource(HANDLE h) : h_(h) {}
  ~EventLogSource() override { DeregisterEventSource(h_); }
  EventLogSource(const EventLogSource&) = delete;
  EventLogSource& operator=(const EventLogSource&) = delete;

  util::Status Report(EventType type, std::uint32_t eventID, std::string_view message) override {
    WORD kind = EVENTLOG_INFORMATION_TYPE;
    if (type == EventType::Warning) kind = EVENTLOG_WARNING_TYPE;
    if (type == EventType::Error) kind = EVENTLOG_ERROR_TYPE;
    const std::wstring text = win::Widen(message);
    LPCWSTR strings[] = {text.c_str()};
    if (!ReportEventW(h_, kind, 0, eventID, nullptr, 1, 0, strings, nullptr))
      return util::Fail(win::LastError());
    return {};
  }

 private:
  HANDLE h_;
};

class WindowsServiceHost final : public ServiceHost {
 public:
  util::Result<std::unique_ptr<EventSource>> OpenEventSource(std::string_view name) override {
    HANDLE h = RegisterEventSourceW(nullptr, win::Widen(name).c_str());
    if (h == nullptr) return util::Fail(win::LastError());
    return std::make_unique<EventLogSource>(h);
  }

  util::Status RunDispatcher(std::string_view name, ServiceHandler& handler) override {
    Dispatch d;
    d.name = win::Widen(name);
    d.handler = &handler;
    activeDispatch = &d;
    SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), serviceMain}, {nullptr, nullptr}};
    const BOOL ok = StartServiceCtrlDispatcherW(table);
    util::Error error = ok ? util::Error() : win::LastError();
    activeDispatch = nullptr;
    if (!ok) return util::Fail(error);
    return {};
  }
};

}  // namespace

std::unique_ptr<ServiceHost> NewServiceHost() { return std::make_unique<WindowsServiceHost>(); }

}  // namespace halvern::platform
