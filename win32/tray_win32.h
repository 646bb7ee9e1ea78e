// The Windows side of the shell: the hidden GUI root and the notification-area icon.
//
// Both are made on the GUI (main) thread, which runs the message loop, and live for the rest
// of the process. The core reaches them through the GuiRoot and TrayIcon interfaces from any
// thread; whatever touches a window is posted onto the GUI thread.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include "platform/queue.h"
#include "driver/tray.h"
#include "driver/sync_status.h"
#include "win32/shell_text.h"

namespace zarvo::win32 {

// The hidden root window. post() runs a callback on the GUI thread from the message loop; a
// callback that throws is logged at ERROR and goes no further.
class Win32Root final : public GuiRoot {
 public:
  Win32Root();
  ~Win32Root() override;
  void post(std::function<void()> callback) override;
  HWND window() const { return window_; }

 private:
  static LRESULT CALLBACK procedure(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  void run_posted();

  HWND window_ = nullptr;
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
};

// What the icon reads and changes outside itself; every function is called on the GUI thread.
struct TrayHooks {
  std::function<StatusSnapshot()> status;     // the sync status
  std::function<int()> held_back;             // deletions the guard holds back now
  std::function<bool()> allowed;              // the held-back deletions are allowed already
  std::function<void()> allow;                // the guard's entry was chosen
  std::function<void()> no_area;              // the icon could not be added: show the window instead
  std::string balloon_title;                  // the title of every balloon
};

// The icon: the program's icon, then the icon of the sync state; the name and the status as its
// tool tip; a popup menu of the driver's entries on a click; notifications as its balloons. A
// chosen entry puts its label on a queue that next_click() takes from on the tray thread.
class Win32TrayIcon final : public TrayIcon {
 public:
  // GUI thread. Throws std::runtime_error when the icon window cannot be made.
  Win32TrayIcon(Win32Root& root, std::string name, std::vector<MenuEntry> menu, TrayHooks hooks);
  ~Win32TrayIcon() override;

  void install_menu(std::vector<MenuEntry> entries) override;
  void show() override;
  void stop() override;
  std::optional<std::string> next_click() override;

  // Any thread: shows `text` as a balloon of the icon (nothing once stopped or before shown).
  void notify(const std::string& text);

  static constexpr UINT kStatusPollMs = 200;

 private:
  static LRESULT CALLBACK procedure(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT msg, WPARAM wparam, LPARAM lparam);
  void add_icon();
  void refresh_status();
  void open_menu();
  HICON icon(int id);

  Win32Root& root_;
  std::string name_;
  TrayHooks hooks_;
  HWND window_ = nullptr;
  UINT taskbar_created_ = 0;
  std::vector<MenuEntry> entries_;  // GUI thread
  bool shown_ = false;              // GUI thread
  bool added_ = false;              // GUI thread
  bool area_warned_ = false;        // GUI thread
  std::optional<SyncState> shown_state_;
  unsigned long shown_version_ = ~0ul;
  std::string shown_tip_;
  int shown_icon_ = 0;
  // A click is a label; nothing is the stop marker.
  BlockingQueue<std::optional<std::string>> clicks_;
  std::atomic<bool> stopped_{false};
};

}  // namespace zarvo::win32
