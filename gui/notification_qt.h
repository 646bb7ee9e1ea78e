// The notification worker: shows the texts of the notification channel as desktop toasts,
// one after another, through the freedesktop notification service on the session bus.
//
// Every toast has a kind. A toast replaces the one shown before of its kind (the service's
// replaces_id) instead of stacking below it: the changes of the sync's condition (not
// reachable, reachable again, sign-in refused, stopped, started) are one kind, every other
// text is a kind of its own, so a repeated text replaces itself. Each toast carries the
// standard hints: urgency, the desktop entry and an image (the state's icon name when the icons
// are installed in the icon theme, else the icon file).
//
// A toast that no service takes (no session bus, no service, an error answer, no answer in
// kNotifyTimeoutMs) is dropped; the worker goes on with the next text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace zarvo {

// Longest wait for the notification service's answer to one toast.
inline constexpr int kNotifyTimeoutMs = 5000;

// The application name of the toasts: "ZARVO-Infrakit - " + version.
std::string toast_app_name(const std::string& version);

// The desktop entry (without ".desktop") the toasts name.
inline constexpr const char* kDesktopEntry = "zarvo-infrakit";

// What a text is shown as: its kind, the urgency (0 low, 1 normal, 2 critical) and the icon
// ("zarvo-infrakit" or "zarvo-infrakit-<state>").
struct ToastStyle {
  std::string kind;
  std::uint8_t urgency = 1;
  std::string icon_name;
};
ToastStyle toast_style(const std::string& text);

// The image hint for `icon_name`: the name itself when `theme_dir` (an hicolor folder the
// desktop's icon theme reads) holds it, else the absolute path of its 48 px file below
// `fallback_dir`, else empty.
std::string toast_image(const std::string& icon_name, const std::filesystem::path& theme_dir,
                        const std::filesystem::path& fallback_dir);

// Shows one toast: Notify(app name, replaces_id, icon, app name, text, no actions, hints,
// default expiry). `icon` is passed as an absolute path, or left empty when the file does not
// exist. Returns the empty string when the service took it, else why not; `id` gets the
// service's id of the toast. Any thread once a QCoreApplication exists.
std::string show_toast(const std::string& app_name, const std::string& text, const std::filesystem::path& icon,
                       std::uint32_t replaces_id = 0, const ToastStyle& style = {}, const std::string& image = {},
                       std::uint32_t* id = nullptr);

// The body of the thread "notification": takes texts for the life of the process. The icon
// files are those of `workdir` (else beside the program, else installed).
[[noreturn]] void notification_worker(const std::string& version, const std::filesystem::path& workdir);

// Starts notification_worker() on a detached thread named "notification".
void start_notification_worker(const std::string& version, const std::filesystem::path& workdir);

}  // namespace zarvo
