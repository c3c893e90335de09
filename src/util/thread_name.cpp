/*
 * Sets and reads the calling thread's name through functions looked up in kernel32.dll on Windows
 * and through pthread elsewhere. Where the function is absent or fails, setting does nothing and
 * reading gives an empty string.
 */
#include "util/thread_name.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace halvern::util {

#ifdef _WIN32

namespace {

// Looked up at run time: older Windows and wine versions lack them.
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

// Null when the module or the function is not found; callers must test it before the call.
FARPROC kernelProc(const char* name) {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  return kernel == nullptr ? nullptr : GetProcAddress(kernel, name);
}

}  // namespace

void NameThisThread(std::string_view name) {
  auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(kernelProc("SetThreadDescription")));
  if (set == nullptr) return;
  const std::wstring wide(name.begin(), name.end());  // thread names are ASCII
  (void)set(GetCurrentThread(), wide.c_str());
}

std::string ThisThreadName() {
  auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(kernelProc("GetThreadDescription")));
  PWSTR wide = nullptr;
  if (get == nullptr || FAILED(get(GetCurrentThread(), &wide)) || wide == nullptr) return {};
  std::string name;
  for (const wchar_t* c = wide; *c != 0; ++c) name.push_back(static_cast<char>(*c));
  // GetThreadDescription allocates the string and leaves the caller to free it.
  LocalFree(wide);
  return name;
}

#else

void NameThisThread(std::string_view name) {
  // Linux rejects a longer name outright instead of cutting it, and the copy supplies the
  // terminating null that a string_view may lack.
  const std::string shortened(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), shortened.c_str());
}

std::string ThisThreadName() {
  // Room for 15 bytes and the terminator.
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

#endif

}  // namespace halvern::util
