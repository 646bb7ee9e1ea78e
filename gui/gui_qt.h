// The Qt side of the shell: the hidden GUI root and the tray icon.
//
// Both are created on the GUI (main) thread and live for the rest of the process. The core
// reaches them only through the GuiRoot and TrayIcon interfaces of driver/tray.h, whose calls
// may come from any thread: they are queued onto the GUI thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include "platform/queue.h"
#include "driver/driver.h"
#include "driver/sync_status.h"
#include "driver/tray.h"

namespace zarvo {

// A display was given to the program: when Qt nevertheless runs offscreen (the display could
// not be opened), the tray logs one WARNING when it is shown.
void expect_display(bool expected);

// The icon of `state` at every hicolor size found below `theme_dir`
// (<N>x<N>/status/zarvo-infrakit-<state>.png); a null icon when there is none.
QIcon load_state_icon(const std::filesystem::path& theme_dir, SyncState state);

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
//
// It follows the driver's sync status and its mass-deletion guard on the GUI thread, every
// kStatusPollMs: the icon of the state (from the hicolor icons next to `image`, or
// installed), the tool tip with state, last and next pass and last error, and, while the
// guard holds N > 0 deletions back that are not yet allowed, the failing (attention) icon in
// place of the idle and syncing ones, a last tool tip line "N deletions held back: see the
// menu" and an entry "Allow N held-back deletions" above "Exit" that allows them once the
// user confirms the list of files. The shell's own entries "Open project folder" and "Open
// backup folder" follow "Config".
class QtTrayIcon final : public QObject, public TrayIcon {
 public:
  // GUI thread. Throws std::runtime_error when `image` cannot be loaded as an image.
  QtTrayIcon(Driver& driver, const std::string& name, const std::filesystem::path& image, std::vector<MenuEntry> menu);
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
  // The state whose icon is shown (nothing before the first status poll); GUI thread.
  std::optional<SyncState> shown_state() const { return shown_state_; }
  // Brings icon, tool tip and the guard's entry up to date now; GUI thread.
  void refresh_status();

  // The label of the guard's entry for `n` held-back deletions.
  static std::string allow_label(int n);
  // The tool tip's line while `n` > 0 deletions are held back.
  static std::string held_back_line(int n);
  // The icon shown for `state` while `held` deletions wait for the allowance.
  static SyncState icon_state(SyncState state, int held);
  // The confirmation's text: the files (at most kListedFiles of them, then how many more)
  // and the folder their copies go to.
  static std::string allow_question(int n, const std::vector<std::string>& files,
                                    const std::filesystem::path& backup_folder);
  static constexpr std::size_t kListedFiles = 20;

  // Asks the user the question; true to go ahead. A message box unless replaced (tests).
  using Confirm = std::function<bool(const std::string& question)>;
  void set_confirm(Confirm confirm) { confirm_ = std::move(confirm); }
  static constexpr int kStatusPollMs = 200;

 private:
  void rebuild_menu(const std::vector<MenuEntry>& entries);
  void refresh_allow_entry();
  void arrange_menu();
  void allow_held_back();

  Driver& driver_;
  QSystemTrayIcon tray_;
  QMenu menu_;
  std::string name_;
  QIcon logo_;
  std::map<SyncState, QIcon> state_icons_;
  std::optional<SyncState> shown_state_;
  unsigned long shown_version_ = ~0ul;
  QString shown_tooltip_;
  QTimer status_timer_;
  QAction* allow_action_ = nullptr;  // the guard's entry while it is shown
  int allow_count_ = 0;
  QList<QAction*> entry_actions_;  // the driver's entries, in order
  QAction* open_project_ = nullptr;
  QAction* open_backup_ = nullptr;
  Confirm confirm_;
  bool tray_warned_ = false;
  // A click is a label; nothing is the stop marker.
  BlockingQueue<std::optional<std::string>> clicks_;
  std::atomic<bool> stopped_{false};
};

}  // namespace zarvo
