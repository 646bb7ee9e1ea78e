#include "platform/core_dumps.h"

#include "platform/windows/win_util.h"

#include <aclapi.h>

// Windows writes no core files; what stands for them is the crash report of Windows Error
// Reporting, whose dump may carry the process's heap, and the memory access of other
// processes of the same user (ReadProcessMemory through the process's default rights).

// From werapi.h, whose mingw-w64 copy does not compile on its own.
extern "C" HRESULT WINAPI WerSetFlags(DWORD flags);
constexpr DWORD kWerNoHeap = 1;  // WER_FAULT_REPORTING_FLAG_NOHEAP

namespace zarvo {

namespace {

// The process object's rights: the user may see, wait for and end the process, but not read
// or write its memory, start threads in it or duplicate its handles; the system keeps all.
bool restrict_process_rights() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  win::Handle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return false;
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;

  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  if (!::AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system)) return false;

  EXPLICIT_ACCESSW access[2] = {};
  access[0].grfAccessPermissions = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE;
  access[0].grfAccessMode = SET_ACCESS;
  access[0].Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access[0].Trustee.TrusteeType = TRUSTEE_IS_USER;
  access[0].Trustee.ptstrName = static_cast<LPWSTR>(user);
  access[1].grfAccessPermissions = PROCESS_ALL_ACCESS;
  access[1].grfAccessMode = SET_ACCESS;
  access[1].Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access[1].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  access[1].Trustee.ptstrName = static_cast<LPWSTR>(system);

  PACL acl = nullptr;
  bool ok = ::SetEntriesInAclW(2, access, nullptr, &acl) == ERROR_SUCCESS;
  if (ok)
    ok = ::SetSecurityInfo(::GetCurrentProcess(), SE_KERNEL_OBJECT,
                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, acl,
                           nullptr) == ERROR_SUCCESS;
  if (acl) ::LocalFree(acl);
  ::FreeSid(system);
  return ok;
}

}  // namespace

bool disable_core_dumps() {
  // No crash dialog waiting for a user, and a crash report without the heap.
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  const bool report = SUCCEEDED(::WerSetFlags(kWerNoHeap));
  const bool rights = restrict_process_rights();
  return report && rights;
}

}  // namespace zarvo
