#include "platform/console.h"

#include "platform/windows/win_util.h"

namespace zarvo {

// A console program started from Explorer gets a console window of its own: hide it, the
// agent lives in the notification area. A console shared with a shell that started the
// agent belongs to that shell and stays.
void hide_console() {
  HWND window = ::GetConsoleWindow();
  if (!window) return;
  DWORD processes[2];
  if (::GetConsoleProcessList(processes, 2) > 1) return;
  ::ShowWindow(window, SW_HIDE);
}

}  // namespace zarvo
