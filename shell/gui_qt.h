// The Qt side of the shell: the hidden GUI root and the tray icon.
//
// Both are created on the GUI (main) thread and live for the rest of the process. The core
// reaches them only through the GuiRoot and TrayIcon interfaces of shell/shared.h, whose calls
// may come from any thread: they are queued onto the GUI thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>

#include "platform/queue.h"
#include "shell/shared.h"

namespace zarvo {

// The hidden root window. post() runs a callback on the GUI thread from the event loop; a
// callback that throws is logged at ERROR and does not reach the event loop.
class QtRoot final : public QWidget, public GuiRoot {
 public:
  QtRoot();
  void post(std::function<void()> callback) override;

  // Sets the window icon from `image`; false when the image cannot be loaded.
  bool load_window_icon(const std::filesystem::path& image);
};

// The tray icon: the image, the name as its tool tip and a menu of labels. A triggered entry
// puts its label on a queue that next_click() takes from on the tray thread.
class QtTrayIcon final : public QObject, public TrayIcon {
 public:
  // GUI thread. Throws std::runtime_error when `image` cannot be loaded as an image.
  QtTrayIcon(const std::string& name, const std::filesystem::path& image, std::vector<MenuEntry> menu);
  ~QtTrayIcon() override;

  // Any thread; the change happens on the GUI thread.
  void install_menu(std::vector<MenuEntry> entries) override;
  void show() override;
  void stop() override;
  // Any thread; blocks until a menu entry is triggered, or returns nothing once stopped.
  std::optional<std::string> next_click() override;

  // GUI thread, for inspection.
  QSystemTrayIcon& tray() { return tray_; }
  QMenu& menu() { return menu_; }

 private:
  void rebuild_menu(const std::vector<MenuEntry>& entries);

  QSystemTrayIcon tray_;
  QMenu menu_;
  // A click is a label; nothing is the stop marker.
  BlockingQueue<std::optional<std::string>> clicks_;
  std::atomic<bool> stopped_{false};
};

}  // namespace zarvo
