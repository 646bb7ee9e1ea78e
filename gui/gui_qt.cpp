#include "gui/gui_qt.h"

#include <exception>
#include <stdexcept>

#include <QAction>
#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QMessageBox>
#include <QMetaObject>
#include <QPixmap>

#include "platform/process_signals.h"
#include "settings/install_paths.h"
#include "log/logger.h"
#include "gui/window_qt.h"
#include "sync/backup.h"

namespace zarvo {

namespace {

QString qpath(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

std::atomic<bool> display_expected{false};

// Runs `fn` on the thread of `context` from its event loop.
void queue_on(QObject* context, std::function<void()> fn) {
  QMetaObject::invokeMethod(
      context,
      [fn = std::move(fn)] {
        try {
          fn();
        } catch (const std::exception& e) {
          log_window(Level::Error, e.what());
        }
      },
      Qt::QueuedConnection);
}

}  // namespace

void expect_display(bool expected) { display_expected = expected; }

QtRoot::QtRoot() { hide(); }

void QtRoot::post(std::function<void()> callback) { queue_on(this, std::move(callback)); }

bool QtRoot::load_window_icon(const std::filesystem::path& image) {
  QPixmap pm;
  if (!pm.load(qpath(image))) return false;
  setWindowIcon(QIcon(pm));
  return true;
}

QIcon load_state_icon(const std::filesystem::path& theme_dir, SyncState state) {
  QIcon icon;
  if (theme_dir.empty()) return icon;
  const std::string file = std::string("zarvo-infrakit-") + state_name(state) + ".png";
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    const auto path = theme_dir / (std::to_string(size) + "x" + std::to_string(size)) / "status" / file;
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) icon.addFile(qpath(path), QSize(size, size));
  }
  return icon;
}

QtTrayIcon::QtTrayIcon(Driver& driver, const std::string& name, const std::filesystem::path& image,
                       std::vector<MenuEntry> menu)
    : driver_(driver), name_(name) {
  QImageReader reader(qpath(image));
  QImage img = reader.read();
  if (img.isNull()) {
    throw std::runtime_error("cannot identify image file '" + image.string() + "': " +
                             reader.errorString().toStdString());
  }
  logo_ = QIcon(QPixmap::fromImage(img));
  tray_.setIcon(logo_);
  tray_.setToolTip(QString::fromStdString(name));
  open_project_ = new QAction(QStringLiteral("Open project folder"), &menu_);
  QObject::connect(open_project_, &QAction::triggered, this, [this] {
    if (stopped_) return;
    const std::filesystem::path folder = driver_.active_project_folder();
    if (folder.empty()) {
      showNotification("No active project yet: its folder can be opened after the first pass.");
      return;
    }
    open_folder(qpath(folder));
  });
  open_backup_ = new QAction(QStringLiteral("Open backup folder"), &menu_);
  QObject::connect(open_backup_, &QAction::triggered, this, [this] {
    if (stopped_) return;
    const std::filesystem::path folder = backup_area(driver_.settings()).root();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);  // nothing kept yet: an empty area
    if (ec) log_window(Level::Warning, "The backup folder " + printable(folder.string()) + " cannot be made: " + ec.message());
    open_folder(qpath(folder));
  });
  rebuild_menu(menu);
  tray_.setContextMenu(&menu_);

  // The state icons: beside the image (a working folder may hold icons/), beside the program
  // (the build folder), else those of the installation. A state without an icon keeps the image.
  for (const std::filesystem::path& dir : {image.parent_path() / "icons" / "hicolor",
                                           executable_path().parent_path() / "icons" / "hicolor",
                                           installed_icon_dir()}) {
    for (SyncState st : {SyncState::Idle, SyncState::Syncing, SyncState::Stopped, SyncState::Failing}) {
      if (state_icons_.count(st)) continue;
      QIcon icon = load_state_icon(dir, st);
      if (!icon.isNull()) state_icons_[st] = icon;
    }
  }
  status_timer_.setInterval(kStatusPollMs);
  QObject::connect(&status_timer_, &QTimer::timeout, this, [this] { refresh_status(); });
  status_timer_.start();
}

QtTrayIcon::~QtTrayIcon() { tray_.setContextMenu(nullptr); }

std::string QtTrayIcon::allow_label(int n) { return "Allow " + std::to_string(n) + " held-back deletions"; }

std::string QtTrayIcon::held_back_line(int n) { return std::to_string(n) + " deletions held back: see the menu"; }

SyncState QtTrayIcon::icon_state(SyncState state, int held) {
  // Stopped and failing say more than the guard: a stopped loop applies nothing either way.
  if (held > 0 && (state == SyncState::Idle || state == SyncState::Syncing)) return SyncState::Failing;
  return state;
}

std::string QtTrayIcon::allow_question(int n, const std::vector<std::string>& files,
                                       const std::filesystem::path& backup_folder) {
  std::string text = "The next pass deletes " + std::to_string(n) + " files on this PC that were deleted in Infrakit";
  text += files.empty() ? "." : ":\n";
  for (std::size_t i = 0; i < files.size() && i < kListedFiles; ++i) text += "\n" + printable(files[i]);
  const std::size_t named = std::min(files.size(), kListedFiles);
  if (static_cast<std::size_t>(n) > named)
    text += (named ? "\n... and " : "\n") + std::to_string(static_cast<std::size_t>(n) - named) +
            (named ? " more" : " files in folders removed in Infrakit");
  text += "\n\nA copy of each is kept in the backup folder:\n" + printable(backup_folder.string()) +
          "\n\nAllow these deletions?";
  return text;
}

void QtTrayIcon::refresh_status() {
  if (stopped_) return;
  const StatusSnapshot s = driver_.status().snapshot();
  const DeletionAllowance& guard = driver_.deletions();
  const int held = guard.allowed ? 0 : guard.held_back.load();
  const SyncState state = icon_state(s.state, held);
  if (s.version != shown_version_ || shown_state_ != state) {
    shown_version_ = s.version;
    if (shown_state_ != state) {
      shown_state_ = state;
      auto it = state_icons_.find(state);
      tray_.setIcon(it != state_icons_.end() ? it->second : logo_);
    }
  }
  // The tool tip names times relative to nothing, so it changes only with the status.
  std::string text = status_tooltip(name_, s);
  if (held > 0) text += "\n" + held_back_line(held);
  const QString tip = QString::fromStdString(text);
  if (tip != shown_tooltip_) {
    shown_tooltip_ = tip;
    tray_.setToolTip(tip);
    std::string line = tip.toStdString();
    for (char& c : line)
      if (c == '\n') c = '|';
    log_window(Level::Debug, "Tray: " + line);
  }
  refresh_allow_entry();
}

void QtTrayIcon::refresh_allow_entry() {
  const DeletionAllowance& guard = driver_.deletions();
  const int n = guard.allowed ? 0 : guard.held_back.load();
  if (n == allow_count_) return;
  allow_count_ = n;
  if (n <= 0) {
    if (allow_action_) {
      menu_.removeAction(allow_action_);
      allow_action_->deleteLater();
      allow_action_ = nullptr;
    }
    return;
  }
  const QString label = QString::fromStdString(allow_label(n));
  if (allow_action_) {
    allow_action_->setText(label);
    return;
  }
  allow_action_ = new QAction(label, &menu_);
  // The confirmation runs from the event loop, not inside the entry's signal: the entry may go
  // (a pass applied or cleared the deletions) while the question is open.
  QObject::connect(allow_action_, &QAction::triggered, this, [this] { queue_on(this, [this] { allow_held_back(); }); });
  arrange_menu();
}

void QtTrayIcon::allow_held_back() {
  DeletionAllowance& guard = driver_.deletions();
  const int held = guard.held_back.load();
  if (stopped_ || held <= 0 || guard.allowed) return;
  const std::string question = allow_question(held, guard.files(), backup_area(driver_.settings()).root());
  const bool yes = confirm_ ? confirm_(question)
                            : QMessageBox::question(nullptr, QStringLiteral("Allow held-back deletions"), QString::fromStdString(question),
                                                    QMessageBox::Yes | QMessageBox::No,
                                                    QMessageBox::No) == QMessageBox::Yes;
  // A pass that changed the count while the question was open: the user saw another list.
  if (!yes || stopped_ || guard.held_back.load() != held) return;
  guard.allowed = true;
  log_window(Level::Info, "Held-back deletions allowed: the next pass applies " + std::to_string(held) + " of them.");
  refresh_allow_entry();
}

void QtTrayIcon::arrange_menu() {
  // The driver's entries in their order, the shell's open entries after "Config" and the
  // guard's entry just above "Exit" (last when there is no "Exit").
  for (QAction* a : menu_.actions()) menu_.removeAction(a);
  bool allow_placed = false;
  for (QAction* a : entry_actions_) {
    if (a->text() == QStringLiteral("Exit") && allow_action_) {
      menu_.addAction(allow_action_);
      allow_placed = true;
    }
    menu_.addAction(a);
    if (a->text() == QStringLiteral("Config")) {
      menu_.addAction(open_project_);
      menu_.addAction(open_backup_);
    }
  }
  if (allow_action_ && !allow_placed) menu_.addAction(allow_action_);
}

void QtTrayIcon::rebuild_menu(const std::vector<MenuEntry>& entries) {
  // The driver installs a menu at every pass. Rebuilding it while it is open would close it
  // under the user's pointer, so entries are updated in place when the shape is unchanged.
  if (entry_actions_.size() == static_cast<qsizetype>(entries.size())) {
    for (qsizetype i = 0; i < entry_actions_.size(); ++i) {
      const QString text = QString::fromStdString(entries[static_cast<std::size_t>(i)].label);
      if (entry_actions_[i]->text() != text) entry_actions_[i]->setText(text);
      entry_actions_[i]->setEnabled(entries[static_cast<std::size_t>(i)].enabled);
    }
    return;
  }
  for (QAction* a : entry_actions_) {
    menu_.removeAction(a);
    delete a;
  }
  entry_actions_.clear();
  for (const auto& e : entries) {
    QAction* action = new QAction(QString::fromStdString(e.label), &menu_);
    action->setEnabled(e.enabled);
    // The label is read when the entry is chosen: in-place updates may have changed it.
    QObject::connect(action, &QAction::triggered, this, [this, action] {
      if (!stopped_) clicks_.put(action->text().toStdString());
    });
    entry_actions_.push_back(action);
  }
  arrange_menu();
}

void QtTrayIcon::install_menu(std::vector<MenuEntry> entries) {
  queue_on(this, [this, entries = std::move(entries)] { rebuild_menu(entries); });
}

void QtTrayIcon::show() {
  queue_on(this, [this] {
    if (stopped_) return;
    tray_.show();
    refresh_status();
    // Without a tray host the menu cannot be reached: show the window instead. Offscreen
    // there is neither, and the missing display was already reported.
    const QString platform = QGuiApplication::platformName();
    if (platform == "offscreen" && display_expected.exchange(false)) {
      const QByteArray display = qgetenv("WAYLAND_DISPLAY").isEmpty() ? qgetenv("DISPLAY") : qgetenv("WAYLAND_DISPLAY");
      log_window(Level::Warning, "The display " + printable(display.toStdString()) +
                                     " cannot be opened: running offscreen, without tray icon and window.");
    }
    if (!QSystemTrayIcon::isSystemTrayAvailable() && platform != "offscreen" && platform != "minimal" &&
        !tray_warned_) {
      tray_warned_ = true;
      log_window(Level::Warning, "No system tray found: the window is shown instead of the tray icon.");
      if (driver_.on_logger) driver_.on_logger();
    }
  });
}

void QtTrayIcon::stop() {
  if (stopped_.exchange(true)) return;
  clicks_.put(std::nullopt);
  queue_on(this, [this] {
    status_timer_.stop();
    tray_.hide();
  });
}

std::optional<std::string> QtTrayIcon::next_click() {
  if (stopped_) return std::nullopt;
  auto click = clicks_.take();
  if (!click) clicks_.put(std::nullopt);  // keep the marker for any later call
  return click;
}

}  // namespace zarvo
