/*
 * Composes the path without opening the file or checking that it exists.
 */
#include "platform/hosts.h"

#include "platform/windows/win_util.h"

namespace zarvo {

// %SystemRoot%\System32\drivers\etc\hosts, found through the system folder's own path.
std::filesystem::path system_hosts_file() {
  wchar_t buf[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  // A buffer too small makes the call return the size it needs, so n >= MAX_PATH means failure
  // too.
  std::filesystem::path system = (n > 0 && n < MAX_PATH) ? std::filesystem::path(std::wstring(buf, n))
                                                         : std::filesystem::path(L"C:\\Windows\\System32");
  return system / L"drivers" / L"etc" / L"hosts";
}

}  // namespace zarvo
