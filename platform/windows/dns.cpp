#include "platform/dns.h"

#include "platform/windows/win_util.h"

namespace zarvo {

std::vector<std::string> default_resolver_flush_command() { return {"ipconfig", "/flushdns"}; }

void flush_resolver_cache(const std::vector<std::string>& configured) {
  const std::vector<std::string> argv = resolver_flush_command(configured);
  const std::string shown = shown_command(argv);

  // Nobody reads the output: all three streams go to the NUL device.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::Handle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr));
  if (!nul) throw std::runtime_error("cannot start '" + shown + "': " + win::error_message(::GetLastError()));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = si.StartupInfo.hStdOutput = si.StartupInfo.hStdError = nul.get();
  // Only the NUL handle is inherited, none of the agent's other handles.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attributes(size);
  si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  HANDLE inherited = nul.get();
  if (!::InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size) ||
      !::UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherited,
                                   sizeof inherited, nullptr, nullptr))
    throw std::runtime_error("cannot start '" + shown + "': " + win::error_message(::GetLastError()));

  // The system's own command runs from the system folder: looked up by name, CreateProcess
  // would first try the program's folder and the current folder, where any file of that name
  // would be run with the agent's rights. Another command (tests set one) is looked up by name.
  std::wstring application;
  if (argv == default_resolver_flush_command()) {
    wchar_t system[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
      throw std::runtime_error("cannot start '" + shown + "': " + win::error_message(::GetLastError()));
    application = std::wstring(system, n) + L"\\ipconfig.exe";
  }
  std::wstring line = win::command_line(argv);
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(application.empty() ? nullptr : application.c_str(), line.data(), nullptr,
                                        nullptr, TRUE,
                                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                        &si.StartupInfo, &pi);
  const DWORD start_error = ::GetLastError();
  ::DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!started) {
    const std::string what = "cannot start '" + shown + "': " + win::error_message(start_error);
    if (start_error == ERROR_FILE_NOT_FOUND || start_error == ERROR_PATH_NOT_FOUND) throw CommandMissing(what);
    throw std::runtime_error(what);
  }
  win::Handle process(pi.hProcess);
  win::Handle thread(pi.hThread);

  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0)
    throw std::runtime_error("cannot wait for '" + shown + "': " + win::error_message(::GetLastError()));
  DWORD status = 0;
  if (!::GetExitCodeProcess(process.get(), &status))
    throw std::runtime_error("cannot wait for '" + shown + "': " + win::error_message(::GetLastError()));
  if (status != 0)
    throw CommandFailed("Command '" + shown + "' returned non-zero exit status " +
                        std::to_string(static_cast<int>(status)) + ".");
}

}  // namespace zarvo
