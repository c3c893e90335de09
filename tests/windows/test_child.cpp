// A child for the process tests, driven by its first argument:
//   args ARG...     prints each argument between brackets, one a line, as the runtime parsed it
//   exit N          ends with exit code N
//   tree FILE       starts "sleep" as a grandchild, writes its process ID to FILE, then sleeps
//   sleep [SECONDS] sleeps for a minute, or as long as asked
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

int startGrandchild(const wchar_t* pidFile) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 10;
  FILE* f = _wfopen(pidFile, L"w");
  if (f == nullptr) return 11;
  std::fprintf(f, "%lu", pi.dwProcessId);
  std::fclose(f);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  Sleep(60000);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring mode = argv[1];
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) {
      int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
      std::string text(static_cast<std::size_t>(n), '\0');
      WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, text.data(), n, nullptr, nullptr);
      std::printf("[%s]\n", text.c_str());
    }
    return 0;
  }
  if (mode == L"exit" && argc > 2) return std::wcstol(argv[2], nullptr, 10);
  if (mode == L"tree" && argc > 2) return startGrandchild(argv[2]);
  if (mode == L"sleep") {
    Sleep(argc > 2 ? static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)) * 1000 : 60000);
    return 0;
  }
  return 2;
}
