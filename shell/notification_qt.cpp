/*
 * Shows queued notification texts as desktop toasts over the D-Bus session bus. One detached
 * thread takes a text, sends it and waits for the answer before taking the next, so a slow
 * notification service holds up this thread and not whoever queued the text. Failures come back as
 * a reason text and end in the debug log.
 */
#include "shell/notification_qt.h"

#include <system_error>
#include <thread>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

#include "platform/thread.h"
#include "shell/shared.h"
#include "ui/logger.h"

namespace zarvo {

std::string toast_app_name() { return "ZARVO-Infrakit - " + shared.version; }

std::string show_toast(const std::string& app_name, const std::string& text, const std::filesystem::path& icon) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return "no session bus: " + bus.lastError().message().toStdString();

  std::error_code ec;
  QString icon_arg;
  // A missing or unreadable icon leaves the argument empty, and the toast is still sent.
  if (!icon.empty() && std::filesystem::exists(icon, ec))
    icon_arg = QString::fromStdString(std::filesystem::absolute(icon, ec).string());

  const QString app = QString::fromStdString(app_name);
  // The service expects exact argument types, hence the casts: uint 0 replaces no earlier toast,
  // int -1 leaves the display time to the service.
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications", "Notify");
  // The header line carries the application name, the body the text alone.
  call << app << static_cast<uint>(0) << icon_arg << app << QString::fromStdString(text) << QStringList()
       << QVariantMap() << static_cast<int>(-1);
  QDBusMessage reply = bus.call(call, QDBus::Block, kNotifyTimeoutMs);
  if (reply.type() == QDBusMessage::ErrorMessage)
    return reply.errorName().toStdString() + ": " + reply.errorMessage().toStdString();
  if (reply.type() != QDBusMessage::ReplyMessage) return "no answer from the notification service";
  return {};
}

// Name and icon path are read once, so shared.version and shared.workdir must be set before the
// worker starts.
void notification_worker() {
  const std::string app = toast_app_name();
  const std::filesystem::path icon = shared.workdir / "favicon_new.ico";
  for (;;) {
    std::string text = shared.notification_queue.take();
    std::string why = show_toast(app, text, icon);
    if (!why.empty()) log_file_only(Level::Debug, "Toast not shown (" + why + "): " + text);
  }
}

void start_notification_worker() {
  std::thread([] {
    set_thread_name("notification");
    notification_worker();
  }).detach();
}

}  // namespace zarvo
