#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/environment.h"
#include "platform/win_command_line.h"
#include "platform/win_program_lookup.h"
#include "platform/windows/win_text.h"
#include "util/utf8_path.h"

namespace halvern::platform {
namespace {

// After the job has been terminated, output that is still arriving (from a process outside the
// job) is read for this long at most, so that nothing can keep the caller waiting.
constexpr ULONGLONG kDrainAfterKillMillis = 2000;
constexpr DWORD kPipeBufferBytes = 64 * 1024;
// The exit code of a process that the deadline ended.
constexpr UINT kKilledExitCode = 1;

// The system's text for an error code; "%1" (a file name: "%1 is not a valid Win32 application")
// becomes insert.
std::string errorText(DWORD code, std::string_view insert = {}) {
  LPWSTR buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text = n > 0 ? win::Narrow(std::wstring_view(buffer, n)) : "error " + std::to_string(code);
  if (buffer != nullptr) LocalFree(buffer);
  if (!insert.empty()) {
    for (std::size_t at = text.find("%1"); at != std::string::npos; at = text.find("%1", at + insert.size()))
      text.replace(at, 2, insert);
  }
  while (!text.empty() && (std::isspace(static_cast<unsigned char>(text.back())) || text.back() == '.')) {
    text.pop_back();
  }
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

util::Error lastError(const std::string& context, std::string_view insert = {}) {
  return util::Error(context + ": " + errorText(GetLastError(), insert));
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  HANDLE Get() const { return h_; }
  bool Valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void Reset(HANDLE h) {
    Close();
    h_ = h;
  }
  void Close() {
    if (Valid()) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// cmd.exe from the system directory, never one found elsewhere.
std::wstring systemCmd() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32\\cmd.exe";
  return std::wstring(dir, n) + L"\\cmd.exe";
}

bool isFile(const std::string& path) {
  DWORD attributes = GetFileAttributesW(win::Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::vector<std::string> inheritedEnvironment() {
  std::vector<std::string> env;
  LPWCH block = GetEnvironmentStringsW();
  if (block == nullptr) return env;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1)
    env.push_back(win::Narrow(entry));
  FreeEnvironmentStringsW(block);
  return env;
}

// "NAME=value\0...\0\0" as CreateProcessW takes it with CREATE_UNICODE_ENVIRONMENT.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const auto& entry : env) {
    block += win::Widen(entry);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// The read end (overlapped, ours) and write end (inheritable, the child's) of one output stream.
struct OutputPipe {
  Handle readEnd;
  Handle writeEnd;
  Handle event;
  OVERLAPPED overlapped{};
  std::vector<char> buffer = std::vector<char>(kPipeBufferBytes);
  std::string* sink = nullptr;
  std::uint64_t* total = nullptr;  // bytes read in all; beyond limit they are discarded
  std::size_t limit = SIZE_MAX;
  bool open = true;
  bool pending = false;
};

void keep(OutputPipe& pipe, DWORD n) {
  *pipe.total += n;
  const std::size_t room = pipe.limit - std::min(pipe.limit, pipe.sink->size());
  pipe.sink->append(pipe.buffer.data(), std::min<std::size_t>(n, room));
}

util::Status makeOutputPipe(OutputPipe& pipe, std::string* sink, std::uint64_t* total, std::size_t limit) {
  static std::atomic<unsigned long> counter{0};
  std::wstring name = L"\\\\.\\pipe\\halvern-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(counter.fetch_add(1) + 1);
  pipe.readEnd.Reset(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBufferBytes,
      kPipeBufferBytes, 0, nullptr));
  if (!pipe.readEnd.Valid()) return util::Fail(lastError("create pipe"));
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  pipe.writeEnd.Reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pipe.writeEnd.Valid()) return util::Fail(lastError("open pipe"));
  pipe.event.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!pipe.event.Valid()) return util::Fail(lastError("create event"));
  pipe.sink = sink;
  pipe.total = total;
  pipe.limit = limit;
  return {};
}

void noteFailure(OutputPipe& pipe, DWORD code, std::optional<util::Error>& ioError) {
  pipe.open = false;
  if (code != ERROR_BROKEN_PIPE && code != ERROR_OPERATION_ABORTED && !ioError) {
    ioError = util::Error("read pipe: " + errorText(code));
  }
}

// Reads until a read is left pending or the stream has ended.
void startRead(OutputPipe& pipe, std::optional<util::Error>& ioError) {
  while (pipe.open && !pipe.pending) {
    ResetEvent(pipe.event.Get());
    pipe.overlapped = OVERLAPPED{};
    pipe.overlapped.hEvent = pipe.event.Get();
    DWORD n = 0;
    if (ReadFile(pipe.readEnd.Get(), pipe.buffer.data(), static_cast<DWORD>(pipe.buffer.size()), &n,
                 &pipe.overlapped)) {
      keep(pipe, n);
      continue;
    }
    DWORD code = GetLastError();
    if (code == ERROR_IO_PENDING) {
      pipe.pending = true;
    } else {
      noteFailure(pipe, code, ioError);
    }
  }
}

void finishRead(OutputPipe& pipe, bool wait, std::optional<util::Error>& ioError) {
  DWORD n = 0;
  pipe.pending = false;
  if (GetOverlappedResult(pipe.readEnd.Get(), &pipe.overlapped, &n, wait ? TRUE : FALSE)) {
    keep(pipe, n);
  } else {
    noteFailure(pipe, GetLastError(), ioError);
  }
}

// Whether closing the last handle of the job ends every process in it.
bool setKillOnClose(HANDLE job, bool kill) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = kill ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0;
  return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits)) != FALSE;
}

// The event set when the context ends. The context's callback may run on another thread after
// the run has finished, so it keeps the event alive itself.
struct DoneEvent {
  Handle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

}  // namespace

// Every run is in a job object of its own already.
void ContainChildProcesses() {}

ProcessResult RunProcess(const util::Context& ctx, const ProcessSpec& spec) {
  ProcessResult result;
  auto fail = [&](util::Error error) {
    result.error = std::move(error);
    return std::move(result);
  };
  if (auto err = ctx.Err()) return fail(*err);

  auto path = LookupWindowsProgram(spec.program, util::GetEnv("PATH").value_or(""),
                                   util::GetEnv("PATHEXT").value_or(""), isFile);
  if (!path) return fail(path.error());
  // A batch file runs under cmd.exe, started explicitly with its own safe switches.
  std::wstring application = win::Widen(*path);
  util::Result<std::string> commandLine = BuildWindowsCommandLine(spec.program, spec.args);
  if (IsBatchFile(*path)) {
    // The resolved path: cmd.exe would search the working directory first for a bare name.
    commandLine = BuildBatchCommandLine(*path, spec.args);
    if (commandLine) commandLine = WrapForCmd(*commandLine);
    application = systemCmd();
  }
  if (!commandLine) return fail(util::Error::Wrap("start \"" + spec.program + "\"", commandLine.error()));
  std::wstring wideCommandLine = win::Widen(*commandLine);
  std::wstring environment;
  if (!spec.extraEnv.empty() || spec.withholdEnv) {
    environment = environmentBlock(
        MergeEnvironment(inheritedEnvironment(), spec.extraEnv, /*ignoreCase=*/true, spec.withholdEnv));
  }

  OutputPipe out, err;
  if (auto s = makeOutputPipe(out, &result.stdOut, &result.stdOutBytes, spec.maxStdOut); !s)
    return fail(s.error());
  if (auto s = makeOutputPipe(err, &result.stdErr, &result.stdErrBytes, spec.maxStdErr); !s)
    return fail(s.error());
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nullInput(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!nullInput.Valid()) return fail(lastError("open NUL"));
  auto done = std::make_shared<DoneEvent>();
  if (!done->event.Valid()) return fail(lastError("create event"));
  // Every process the child starts stays in the job, so the deadline can end the whole tree; and
  // should the broker die while it runs (its handles close with it), the tree ends too.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.Valid()) return fail(lastError("create job object"));
  if (!setKillOnClose(job.Get(), true)) return fail(lastError("set job limits"));

  // Exactly these three handles are inherited, whatever else is inheritable at this moment.
  HANDLE inherited[3] = {nullInput.Get(), out.writeEnd.Get(), err.writeEnd.Get()};
  SIZE_T attributeBytes = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeBytes);
  std::vector<char> attributeStorage(attributeBytes);
  auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStorage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeBytes)) {
    return fail(lastError("initialize attribute list"));
  }
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>,
                  decltype(&DeleteProcThreadAttributeList)>
      attributeGuard(attributes, &DeleteProcThreadAttributeList);
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof(inherited), nullptr, nullptr)) {
    return fail(lastError("set inherited handles"));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nullInput.Get();
  startup.StartupInfo.hStdOutput = out.writeEnd.Get();
  startup.StartupInfo.hStdError = err.writeEnd.Get();
  startup.lpAttributeList = attributes;

  PROCESS_INFORMATION info{};
  DWORD flags =
      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_NO_WINDOW;
  BOOL started = CreateProcessW(application.c_str(), wideCommandLine.data(), nullptr, nullptr, TRUE, flags,
                                environment.empty() ? nullptr : environment.data(), nullptr,
                                &startup.StartupInfo, &info);
  out.writeEnd.Close();
  err.writeEnd.Close();
  nullInput.Close();
  if (!started) return fail(lastError("start \"" + spec.program + "\"", *path));
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  bool inJob = AssignProcessToJobObject(job.Get(), process.Get()) != FALSE;
  ResumeThread(thread.Get());
  thread.Close();

  auto onDone = ctx.OnDone([done] { SetEvent(done->event.Get()); });

  std::optional<util::Error> ioError;
  bool exited = false;
  bool killed = false;
  ULONGLONG drainUntil = 0;
  auto kill = [&] {
    if (inJob) {
      TerminateJobObject(job.Get(), kKilledExitCode);
    } else {
      TerminateProcess(process.Get(), kKilledExitCode);
    }
    killed = true;
  };
  startRead(out, ioError);
  startRead(err, ioError);
  while (out.open || err.open || !exited) {
    if (killed && exited && GetTickCount64() >= drainUntil) break;
    DWORD timeout = INFINITE;
    if (killed) {
      ULONGLONG now = GetTickCount64();
      if (now < drainUntil) {
        timeout = static_cast<DWORD>(drainUntil - now);
      } else {
        // The streams have had their time; a child slow to die must not turn this loop into a
        // busy wait, so only its end is awaited now.
        for (OutputPipe* pipe : {&out, &err}) {
          if (pipe->pending) {
            CancelIoEx(pipe->readEnd.Get(), &pipe->overlapped);
            finishRead(*pipe, /*wait=*/true, ioError);
          }
          pipe->open = false;
        }
      }
    }
    HANDLE waitOn[4];
    OutputPipe* pipes[4] = {};
    DWORD count = 0;
    for (OutputPipe* pipe : {&out, &err}) {
      if (pipe->pending) {
        pipes[count] = pipe;
        waitOn[count++] = pipe->event.Get();
      }
    }
    DWORD processIndex = exited ? MAXDWORD : count;
    if (!exited) waitOn[count++] = process.Get();
    DWORD doneIndex = killed ? MAXDWORD : count;
    if (!killed) waitOn[count++] = done->event.Get();
    DWORD r = WaitForMultipleObjects(count, waitOn, FALSE, timeout);
    if (r == WAIT_TIMEOUT) continue;
    if (r == WAIT_FAILED || r >= WAIT_OBJECT_0 + count) {
      if (!ioError) ioError = lastError("wait");
      if (!killed) kill();
      drainUntil = GetTickCount64();
      continue;
    }
    DWORD index = r - WAIT_OBJECT_0;
    if (index == processIndex) {
      exited = true;
    } else if (index == doneIndex) {
      kill();
      drainUntil = GetTickCount64() + kDrainAfterKillMillis;
    } else {
      finishRead(*pipes[index], /*wait=*/false, ioError);
      startRead(*pipes[index], ioError);
    }
  }
  onDone.reset();
  for (OutputPipe* pipe : {&out, &err}) {
    if (pipe->pending) {
      CancelIoEx(pipe->readEnd.Get(), &pipe->overlapped);
      finishRead(*pipe, /*wait=*/true, ioError);
    }
  }

  WaitForSingleObject(process.Get(), INFINITE);
  // A run that ended normally leaves what the script started in the background alone, as on the
  // other platforms.
  if (!killed) (void)setKillOnClose(job.Get(), false);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.Get(), &code)) {
    result.error = lastError("exit code");
  } else {
    result.exitCode = static_cast<std::int64_t>(code);
    if (code != 0) result.error = util::Error("exit status " + std::to_string(code));
  }
  if (ioError && !result.error) {
    result.exitCode.reset();
    result.error = ioError;
  }
  return result;
}

}  // namespace halvern::platform
