#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// What CreateProcessW is given: the program to start, its command line and, when the child does
// not inherit the broker's as it is, its environment block.
struct Launch {
  std::wstring application;
  std::wstring commandLine;
  std::wstring environment;
};

util::Result<Launch> prepareLaunch(const ProcessSpec& spec, const std::string& path) {
  Launch launch;
  // A batch file runs under cmd.exe, started explicitly with its own safe switches.
  launch.application = win::Widen(path);
  util::Result<std::string> commandLine = BuildWindowsCommandLine(spec.program, spec.args);
  if (IsBatchFile(path)) {
    // The resolved path: cmd.exe would search the working directory first for a bare name.
    commandLine = BuildBatchCommandLine(path, spec.args);
    if (commandLine) commandLine = WrapForCmd(*commandLine);
    launch.application = systemCmd();
  }
  if (!commandLine) return util::Wrap("start \"" + spec.program + "\"", commandLine.error());
  launch.commandLine = win::Widen(*commandLine);
  if (!spec.extraEnv.empty() || spec.withholdEnv) {
    launch.environment = environmentBlock(
        MergeEnvironment(inheritedEnvironment(), spec.extraEnv, /*ignoreCase=*/true, spec.withholdEnv));
  }
  return launch;
}

// What the child is given besides its command line: its three standard handles and the job.
struct ChildHandles {
  OutputPipe out;
  OutputPipe err;
  Handle nullInput;
  Handle job;
};

util::Status openHandles(ChildHandles& handles, const ProcessSpec& spec, ProcessResult& result) {
  if (auto s = makeOutputPipe(handles.out, &result.stdOut, &result.stdOutBytes, spec.maxStdOut); !s) return s;
  if (auto s = makeOutputPipe(handles.err, &result.stdErr, &result.stdErrBytes, spec.maxStdErr); !s) return s;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  handles.nullInput.Reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handles.nullInput.Valid()) return util::Fail(lastError("open NUL"));
  return {};
}

// Every process the child starts stays in the job, so the deadline can end the whole tree; and
// should the broker die while it runs (its handles close with it), the tree ends too.
util::Status createJob(Handle& job) {
  job.Reset(CreateJobObjectW(nullptr, nullptr));
  if (!job.Valid()) return util::Fail(lastError("create job object"));
  if (!setKillOnClose(job.Get(), true)) return util::Fail(lastError("set job limits"));
  return {};
}

// Starts the child suspended, so that it can be put in the job before it runs. Exactly the three
// standard handles are inherited, whatever else is inheritable at this moment.
util::Result<PROCESS_INFORMATION> createSuspended(const ProcessSpec& spec, const std::string& path,
                                                  Launch& launch, ChildHandles& handles) {
  HANDLE inherited[3] = {handles.nullInput.Get(), handles.out.writeEnd.Get(), handles.err.writeEnd.Get()};
  SIZE_T attributeBytes = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeBytes);
  std::vector<char> attributeStorage(attributeBytes);
  auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStorage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeBytes)) {
    return util::Fail(lastError("initialize attribute list"));
  }
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>,
                  decltype(&DeleteProcThreadAttributeList)>
      attributeGuard(attributes, &DeleteProcThreadAttributeList);
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                 static_cast<void*>(inherited), sizeof(inherited), nullptr, nullptr)) {
    return util::Fail(lastError("set inherited handles"));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inherited[0];
  startup.StartupInfo.hStdOutput = inherited[1];
  startup.StartupInfo.hStdError = inherited[2];
  startup.lpAttributeList = attributes;

  PROCESS_INFORMATION info{};
  DWORD flags =
      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_NO_WINDOW;
  if (!CreateProcessW(launch.application.c_str(), launch.commandLine.data(), nullptr, nullptr, TRUE, flags,
                      launch.environment.empty() ? nullptr : launch.environment.data(), nullptr,
                      &startup.StartupInfo, &info)) {
    return util::Fail(lastError("start \"" + spec.program + "\"", path));
  }
  return info;
}

// Cancels a read still pending on the pipe and takes what it had read.
void cancelRead(OutputPipe& pipe, std::optional<util::Error>& ioError) {
  if (!pipe.pending) return;
  CancelIoEx(pipe.readEnd.Get(), &pipe.overlapped);
  finishRead(pipe, /*wait=*/true, ioError);
}

// Reads the child's output while it runs and ends the job when the context ends; after that,
// output still arriving is read for a moment at most.
class ChildWatch {
 public:
  ChildWatch(HANDLE process, HANDLE job, bool inJob, HANDLE done, ChildHandles& handles)
      : process_(process), job_(job), inJob_(inJob), done_(done), out_(handles.out), err_(handles.err) {}

  void Run() {
    startRead(out_, ioError_);
    startRead(err_, ioError_);
    while (out_.open || err_.open || !exited_) {
      if (killed_ && exited_ && GetTickCount64() >= drainUntil_) break;
      waitOnce(waitTimeout());
    }
  }

  // Cancels the reads still pending; returns the first error in reading the output or waiting, if
  // any. Call once the context's callback can no longer run.
  std::optional<util::Error> Finish() {
    for (OutputPipe* pipe : {&out_, &err_}) cancelRead(*pipe, ioError_);
    return ioError_;
  }

  bool Killed() const { return killed_; }

 private:
  // What one wait is for: the pipes with a read pending, the process until it has exited and the
  // context until the job has been killed.
  struct WaitSet {
    HANDLE handles[4] = {};
    OutputPipe* pipes[4] = {};
    DWORD count = 0;
    DWORD processIndex = MAXDWORD;
    DWORD doneIndex = MAXDWORD;
  };

  // Once the job has been killed, the streams are read until the drain time is over.
  DWORD waitTimeout() {
    if (!killed_) return INFINITE;
    ULONGLONG now = GetTickCount64();
    if (now < drainUntil_) return static_cast<DWORD>(drainUntil_ - now);
    // The streams have had their time; a child slow to die must not turn this loop into a
    // busy wait, so only its end is awaited now.
    for (OutputPipe* pipe : {&out_, &err_}) {
      cancelRead(*pipe, ioError_);
      pipe->open = false;
    }
    return INFINITE;
  }

  WaitSet waitSet() {
    WaitSet set;
    for (OutputPipe* pipe : {&out_, &err_}) {
      if (pipe->pending) {
        set.pipes[set.count] = pipe;
        set.handles[set.count++] = pipe->event.Get();
      }
    }
    if (!exited_) {
      set.processIndex = set.count;
      set.handles[set.count++] = process_;
    }
    if (!killed_) {
      set.doneIndex = set.count;
      set.handles[set.count++] = done_;
    }
    return set;
  }

  void waitOnce(DWORD timeout) {
    WaitSet set = waitSet();
    DWORD r = WaitForMultipleObjects(set.count, set.handles, FALSE, timeout);
    if (r == WAIT_TIMEOUT) return;
    if (r == WAIT_FAILED || r >= WAIT_OBJECT_0 + set.count) {
      if (!ioError_) ioError_ = lastError("wait");
      if (!killed_) kill();
      drainUntil_ = GetTickCount64();
      return;
    }
    DWORD index = r - WAIT_OBJECT_0;
    if (index == set.processIndex) {
      exited_ = true;
    } else if (index == set.doneIndex) {
      kill();
      drainUntil_ = GetTickCount64() + kDrainAfterKillMillis;
    } else {
      finishRead(*set.pipes[index], /*wait=*/false, ioError_);
      startRead(*set.pipes[index], ioError_);
    }
  }

  void kill() {
    if (inJob_) {
      TerminateJobObject(job_, kKilledExitCode);
    } else {
      TerminateProcess(process_, kKilledExitCode);
    }
    killed_ = true;
  }

  HANDLE process_;
  HANDLE job_;
  bool inJob_;
  HANDLE done_;
  OutputPipe& out_;
  OutputPipe& err_;
  std::optional<util::Error> ioError_;
  bool exited_ = false;
  bool killed_ = false;
  ULONGLONG drainUntil_ = 0;
};

// Waits for the child's end and records its exit code.
void collectExit(HANDLE process, HANDLE job, bool killed, ProcessResult& result) {
  WaitForSingleObject(process, INFINITE);
  // A run that ended normally leaves what the script started in the background alone, as on the
  // other platforms.
  if (!killed) (void)setKillOnClose(job, false);
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) {
    result.error = lastError("exit code");
  } else {
    result.exitCode = static_cast<std::int64_t>(code);
    if (code != 0) result.error = util::Error("exit status " + std::to_string(code));
  }
}

ProcessResult failure(util::Error error) {
  ProcessResult result;
  result.error = std::move(error);
  return result;
}

}  // namespace

// Every run is in a job object of its own already.
void ContainChildProcesses() {}

ProcessResult RunProcess(const util::Context& ctx, const ProcessSpec& spec) {
  if (auto err = ctx.Err()) return failure(*err);
  auto path = LookupWindowsProgram(spec.program, util::GetEnv("PATH").value_or(""),
                                   util::GetEnv("PATHEXT").value_or(""), isFile);
  if (!path) return failure(path.error());
  auto launch = prepareLaunch(spec, *path);
  if (!launch) return failure(launch.error());

  ProcessResult result;
  ChildHandles handles;
  if (auto s = openHandles(handles, spec, result); !s) return failure(s.error());
  auto done = std::make_shared<DoneEvent>();
  if (!done->event.Valid()) return failure(lastError("create event"));
  if (auto s = createJob(handles.job); !s) return failure(s.error());

  auto info = createSuspended(spec, *path, *launch, handles);
  handles.out.writeEnd.Close();
  handles.err.writeEnd.Close();
  handles.nullInput.Close();
  if (!info) return failure(info.error());
  Handle process(info->hProcess);
  Handle thread(info->hThread);
  bool inJob = AssignProcessToJobObject(handles.job.Get(), process.Get()) != FALSE;
  ResumeThread(thread.Get());
  thread.Close();

  ChildWatch watch(process.Get(), handles.job.Get(), inJob, done->event.Get(), handles);
  auto onDone = ctx.OnDone([done] { SetEvent(done->event.Get()); });
  watch.Run();
  onDone.reset();
  auto ioError = watch.Finish();

  collectExit(process.Get(), handles.job.Get(), watch.Killed(), result);
  if (ioError && !result.error) {
    result.exitCode.reset();
    result.error = ioError;
  }
  return result;
}

}  // namespace halvern::platform
