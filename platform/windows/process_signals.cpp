#include "platform/process_signals.h"

#include <csignal>
#include <mutex>
#include <string>
#include <utility>

#include "platform/windows/win_util.h"

namespace zarvo {

std::filesystem::path executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return {};  // longer than any Windows path
    buf.resize(buf.size() * 2);
  }
}

namespace {

std::mutex stop_mutex;
std::function<void(int)> stop_handler;

// Console events arrive on a thread that the system starts for each. Ctrl+C stands for SIGINT;
// Ctrl+Break, closing the console, signing off and shutting down for SIGTERM.
BOOL WINAPI on_console_event(DWORD event) {
  std::function<void(int)> handler;
  {
    std::lock_guard lock(stop_mutex);
    handler = stop_handler;
  }
  if (!handler) return FALSE;
  handler(event == CTRL_C_EVENT ? SIGINT : SIGTERM);
  return TRUE;
}

}  // namespace

void take_stop_requests(std::function<void(int)> on_stop) {
  {
    std::lock_guard lock(stop_mutex);
    stop_handler = std::move(on_stop);
  }
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace zarvo
