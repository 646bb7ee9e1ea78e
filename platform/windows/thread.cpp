#include "platform/thread.h"

#include "platform/windows/win_util.h"

namespace zarvo {

// SetThreadDescription exists from Windows 10 1607 on; it is looked up at run time so that the
// agent still starts where it is missing (the name is only a help for debuggers).
void set_thread_name(const std::string& name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const SetDescription set = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(
                        ::GetProcAddress(kernel, "SetThreadDescription")))
                  : nullptr;
  }();
  if (set) set(::GetCurrentThread(), win::widen(name).c_str());
}

}  // namespace zarvo
