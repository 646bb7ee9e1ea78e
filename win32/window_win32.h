// The log and settings window of the Windows shell: the log view ("Logger") beside the
// settings form ("Config": user name, password, sync interval, "Save config", "Open Logfile").
//
// Everything here runs on the GUI thread. The window is made at its first showing and lives
// until it is discarded (Ctrl+Q); the close button and Esc only hide it. While it exists, the
// log view is the view sink of the log channel and shows every stored record once, then each
// new one as the drain hands it on.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "log/logger.h"

namespace zarvo::win32 {

// The form's three entries as text.
struct SettingsFields {
  std::string username;
  std::string password;
  std::string interval;
};

// What the window reads and changes outside itself.
struct WindowHooks {
  std::string title;                                       // the window's title
  std::function<SettingsFields()> read_settings;           // the entries' first contents
  std::function<void(const SettingsFields&)> save;         // "Save config" with the entries as typed
  std::function<std::vector<LogRecord>()> stored_records;  // the log records kept so far, in order
  std::function<std::filesystem::path()> log_folder;       // what "Open Logfile" opens
  std::function<void(bool)> set_open;                      // told when the window is made and discarded
};

class LogWindow {
 public:
  explicit LogWindow(WindowHooks hooks);
  ~LogWindow();
  LogWindow(const LogWindow&) = delete;
  LogWindow& operator=(const LogWindow&) = delete;

  // Makes the window when it does not exist, then shows it, restored, in front.
  void show();
  // Hides it; contents and the log view stay.
  void hide();
  // Discards it: the log view leaves the log channel, the window is destroyed.
  void discard();

  // The message loop hands every message here first: Tab, Enter, Esc and Ctrl+Q of the window.
  // True when the message was taken.
  bool pre_translate(MSG& msg);

  // Characters the log view keeps at most; the oldest lines go first.
  static constexpr int kViewMaxChars = 4 * 1024 * 1024;

 private:
  static LRESULT CALLBACK procedure(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT msg, WPARAM wparam, LPARAM lparam);
  void create();
  void layout();
  void append(const LogRecord& record);
  void save();
  void open_logs();

  WindowHooks hooks_;
  HWND window_ = nullptr;
  HWND logger_box_ = nullptr, config_box_ = nullptr, log_view_ = nullptr;
  HWND labels_[3] = {nullptr, nullptr, nullptr};
  HWND username_ = nullptr, password_ = nullptr, interval_ = nullptr;
  HWND save_ = nullptr, open_logs_ = nullptr;
  HFONT font_ = nullptr, fixed_font_ = nullptr;
};

}  // namespace zarvo::win32
