#include "platform/private_directory.h"

#include <windows.h>
// windows.h first: the security descriptor language needs its types.
#include <sddl.h>

#include "platform/windows/win_text.h"

namespace halvern::platform {
namespace {

// Protected (nothing inherited from the parent), full control for SYSTEM and the Administrators
// group, passed on to every file and folder inside.
constexpr wchar_t kAdministratorsOnly[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

}  // namespace

util::Result<bool> CreatePrivateDirectory(const std::filesystem::path& dir) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdministratorsOnly, SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return util::Wrap("build security descriptor", win::LastError());
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  const BOOL created = CreateDirectoryW(dir.c_str(), &attributes);
  const DWORD code = created ? ERROR_SUCCESS : GetLastError();
  LocalFree(descriptor);
  if (created) return true;
  if (code == ERROR_ALREADY_EXISTS) return false;
  return util::Wrap("create " + win::Narrow(dir.wstring()), win::CodeError(code));
}

}  // namespace halvern::platform
