/*
 * Shows the program's notification texts as desktop toasts through the freedesktop notification
 * service on the session D-Bus. A detached thread takes one text at a time from the notification
 * channel, picks its urgency, icon and kind, and sends it with a blocking call. The id the service
 * returns is kept per kind, so a later toast of that kind replaces the earlier one. A toast that
 * fails is logged at debug level and the loop goes on.
 */
#include "gui/notification_qt.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QStringList>
#include <QVariantMap>

#include "platform/process_signals.h"
#include "platform/thread.h"
#include "settings/install_paths.h"
#include "settings/settings.h"
#include "driver/sync_status.h"
#include "log/logger.h"

namespace zarvo {

std::string toast_app_name(const std::string& version) { return "ZARVO-Infrakit - " + version; }

// Texts in the table share the kind "sync state", so a new condition takes the place of the last
// one. "Sync started." gives urgency 1 and the icon zarvo-infrakit-syncing. The match is on the
// whole text, so a reworded message falls through to the general case.
ToastStyle toast_style(const std::string& text) {
  struct Known {
    const char* text;
    std::uint8_t urgency;
    const char* state;  // the icon's state, nullptr for the application icon
  };
  static const Known condition_toasts[] = {
      {kToastUnreachable, 2, "failing"},   {kToastSignInRefused, 2, "failing"},
      {kToastReachable, 1, "idle"},        {kToastStopped, 1, "stopped"},
      {kToastNotConfigured, 1, "idle"},
      {"Synchronisation finished!", 1, "stopped"}, {"Sync started.", 1, "syncing"},
  };
  for (const Known& k : condition_toasts)
    if (text == k.text) return ToastStyle{"sync state", k.urgency, std::string("zarvo-infrakit-") + k.state};
  // Every other text is its own kind: the same text again replaces the one still shown.
  return ToastStyle{"text: " + text, 1, "zarvo-infrakit"};
}

// Returns a bare icon name when the theme folder has the 48x48 file, else an absolute file path,
// else an empty string, which makes show_toast leave the image hint out. For example,
// zarvo-infrakit-idle is looked up as 48x48/status/zarvo-infrakit-idle.png.
std::string toast_image(const std::string& icon_name, const std::filesystem::path& theme_dir,
                        const std::filesystem::path& fallback_dir) {
  const std::string folder = icon_name == "zarvo-infrakit" ? "apps" : "status";
  const std::filesystem::path file = std::filesystem::path("48x48") / folder / (icon_name + ".png");
  std::error_code ec;
  if (!theme_dir.empty() && std::filesystem::exists(theme_dir / file, ec)) return icon_name;
  if (!fallback_dir.empty() && std::filesystem::exists(fallback_dir / file, ec))
    return std::filesystem::absolute(fallback_dir / file, ec).string();
  return {};
}

// Returns an empty string on success, else the reason. `id` is written only on success, and a
// `replaces_id` of 0 asks for a new toast.
std::string show_toast(const std::string& app_name, const std::string& text, const std::filesystem::path& icon,
                       std::uint32_t replaces_id, const ToastStyle& style, const std::string& image,
                       std::uint32_t* id) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return "no session bus: " + bus.lastError().message().toStdString();

  std::error_code ec;
  QString icon_arg;
  // The path is made absolute because the notification service is another process with its own
  // working directory.
  if (!icon.empty() && std::filesystem::exists(icon, ec))
    icon_arg = QString::fromStdString(std::filesystem::absolute(icon, ec).string());

  QVariantMap hints;
  // The notification specification wants urgency as a byte; a plain int would travel as another
  // D-Bus type.
  hints.insert("urgency", QVariant::fromValue(static_cast<uchar>(style.urgency)));
  hints.insert("desktop-entry", QString::fromLatin1(kDesktopEntry));
  if (!image.empty()) hints.insert("image-path", QString::fromStdString(image));

  const QString app = QString::fromStdString(app_name);
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications", "Notify");
  // The header line carries the application name, the body the text alone.
  call << app << static_cast<uint>(replaces_id) << icon_arg << app << QString::fromStdString(text) << QStringList()
       << hints << static_cast<int>(-1);
  // Blocks the calling thread for at most kNotifyTimeoutMs; a timeout comes back as an error
  // message.
  QDBusMessage reply = bus.call(call, QDBus::Block, kNotifyTimeoutMs);
  if (reply.type() == QDBusMessage::ErrorMessage)
    return reply.errorName().toStdString() + ": " + reply.errorMessage().toStdString();
  if (reply.type() != QDBusMessage::ReplyMessage) return "no answer from the notification service";
  if (id && !reply.arguments().isEmpty()) *id = reply.arguments().front().toUInt();
  return {};
}

namespace {
// The hicolor folder the desktop's icon theme reads for an installed program: the
// installation's own when it lies in one of $XDG_DATA_DIRS (default /usr/local/share:/usr/share).
std::filesystem::path theme_dir_of_installation() {
  const std::filesystem::path installed = installed_icon_dir();
  if (installed.empty()) return {};
  const char* env = std::getenv("XDG_DATA_DIRS");
  std::string dirs = env && *env ? env : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    // Without a further colon, find gives npos and min cuts it to the length, so the last part is
    // read and start then passes the end. "/a:/b" gives 0 to 2, then 3 to 5, then start 6 ends the
    // loop.
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path d = std::filesystem::path(dirs.substr(start, end - start)) / "icons" / "hicolor";
    std::error_code ec;
    // Compares the folders on disk, not their spelling, so a symbolic link matches; a missing
    // folder sets ec instead of throwing.
    if (!d.empty() && std::filesystem::equivalent(d, installed, ec)) return installed;
    start = end + 1;
  }
  return {};
}
}  // namespace

void notification_worker(const std::string& version, const std::filesystem::path& workdir) {
  const std::string app = toast_app_name(version);
  const std::filesystem::path icon = workdir / "favicon_new.ico";
  const std::filesystem::path theme = theme_dir_of_installation();
  // The icon files: of the working folder, beside the program (the build folder), installed.
  std::filesystem::path files;
  for (const std::filesystem::path& dir : {workdir / "icons" / "hicolor",
                                           executable_path().parent_path() / "icons" / "hicolor",
                                           installed_icon_dir()}) {
    std::error_code ec;
    if (!dir.empty() && std::filesystem::is_directory(dir, ec)) {
      files = dir;
      break;
    }
  }
  std::map<std::string, std::uint32_t> last_of_kind;
  for (;;) {
    std::string text = notification_channel().take();
    const ToastStyle style = toast_style(text);
    std::uint32_t id = 0;
    // A kind not seen before gets 0 from the map, hence a new toast.
    std::string why = show_toast(app, text, icon, last_of_kind[style.kind], style,
                                 toast_image(style.icon_name, theme, files), &id);
    if (!why.empty()) log_file_only(Level::Debug, "Toast not shown (" + why + "): " + text);
    else last_of_kind[style.kind] = id;
  }
}

void start_notification_worker(const std::string& version, const std::filesystem::path& workdir) {
  // Captured by value, since the detached thread outlives this call and its references.
  std::thread([version, workdir] {
    set_thread_name("notification");
    notification_worker(version, workdir);
  }).detach();
}

}  // namespace zarvo
