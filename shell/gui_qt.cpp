#include "shell/gui_qt.h"

#include <exception>
#include <stdexcept>

#include <QAction>
#include <QIcon>
#include <QImageReader>
#include <QMetaObject>
#include <QPixmap>

#include "ui/logger.h"

namespace zarvo {

namespace {

QString qpath(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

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

QtRoot::QtRoot() { hide(); }

void QtRoot::post(std::function<void()> callback) { queue_on(this, std::move(callback)); }

bool QtRoot::load_window_icon(const std::filesystem::path& image) {
  QPixmap pm;
  if (!pm.load(qpath(image))) return false;
  setWindowIcon(QIcon(pm));
  return true;
}

QtTrayIcon::QtTrayIcon(const std::string& name, const std::filesystem::path& image, std::vector<MenuEntry> menu) {
  QImageReader reader(qpath(image));
  QImage img = reader.read();
  if (img.isNull()) {
    throw std::runtime_error("cannot identify image file '" + image.string() + "': " +
                             reader.errorString().toStdString());
  }
  tray_.setIcon(QIcon(QPixmap::fromImage(img)));
  tray_.setToolTip(QString::fromStdString(name));
  rebuild_menu(menu);
  tray_.setContextMenu(&menu_);
}

QtTrayIcon::~QtTrayIcon() { tray_.setContextMenu(nullptr); }

void QtTrayIcon::rebuild_menu(const std::vector<MenuEntry>& entries) {
  // The driver installs a menu at every pass. Rebuilding it while it is open would close it
  // under the user's pointer, so entries are updated in place when the shape is unchanged.
  const QList<QAction*> actions = menu_.actions();
  if (actions.size() == static_cast<qsizetype>(entries.size())) {
    for (qsizetype i = 0; i < actions.size(); ++i) {
      const QString text = QString::fromStdString(entries[static_cast<std::size_t>(i)].label);
      if (actions[i]->text() != text) actions[i]->setText(text);
      actions[i]->setEnabled(entries[static_cast<std::size_t>(i)].enabled);
    }
    return;
  }
  menu_.clear();  // deletes the actions the menu owns
  for (const auto& e : entries) {
    QAction* action = menu_.addAction(QString::fromStdString(e.label));
    action->setEnabled(e.enabled);
    // The label is read when the entry is chosen: in-place updates may have changed it.
    QObject::connect(action, &QAction::triggered, this, [this, action] {
      if (!stopped_) clicks_.put(action->text().toStdString());
    });
  }
}

void QtTrayIcon::install_menu(std::vector<MenuEntry> entries) {
  queue_on(this, [this, entries = std::move(entries)] { rebuild_menu(entries); });
}

void QtTrayIcon::show() {
  queue_on(this, [this] {
    if (!stopped_) tray_.show();
  });
}

void QtTrayIcon::stop() {
  if (stopped_.exchange(true)) return;
  clicks_.put(std::nullopt);
  queue_on(this, [this] { tray_.hide(); });
}

std::optional<std::string> QtTrayIcon::next_click() {
  if (stopped_) return std::nullopt;
  auto click = clicks_.take();
  if (!click) clicks_.put(std::nullopt);  // keep the marker for any later call
  return click;
}

}  // namespace zarvo
