// The tray and the GUI root as the core sees them. The GUI implements both; the driver object
// holds them (not owned).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>


namespace zarvo {

// One entry of the tray menu.
struct MenuEntry {
  std::string label;
  bool enabled = true;
};

// The tray icon as the core sees it. The Qt implementation accepts every call from any thread.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Replaces the menu (called by the sync driver thread at every pass).
  virtual void install_menu(std::vector<MenuEntry> entries) = 0;
  // Shows the icon (called once by icon_thread).
  virtual void show() = 0;
  // Removes the icon and ends icon_thread.
  virtual void stop() = 0;
  // Blocks until the next menu click and returns its label, or nothing once stopped.
  virtual std::optional<std::string> next_click() = 0;
};

// The GUI root as the core sees it: a way to run a callback on the GUI thread.
class GuiRoot {
 public:
  virtual ~GuiRoot() = default;
  virtual void post(std::function<void()> callback) = 0;
};

}  // namespace zarvo
