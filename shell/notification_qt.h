// The notification worker: shows the texts of shared.notification_queue as desktop toasts,
// one after another, through the freedesktop notification service on the session bus.
//
// A toast that no service takes (no session bus, no service, an error answer, no answer in
// kNotifyTimeoutMs) is dropped; the worker goes on with the next text.
#pragma once

#include <filesystem>
#include <string>

namespace zarvo {

// Longest wait for the notification service's answer to one toast.
inline constexpr int kNotifyTimeoutMs = 5000;

// The application name of the toasts: "ZARVO-Infrakit - " + shared.version.
std::string toast_app_name();

// Shows one toast: Notify(app name, 0, icon, app name, text, no actions, no hints, default
// expiry). `icon` is passed as an absolute path, or left empty when the file does not exist.
// Returns the empty string when the service took it, else why not. Any thread once a
// QCoreApplication exists.
std::string show_toast(const std::string& app_name, const std::string& text, const std::filesystem::path& icon);

// The body of the thread "notification": takes texts for the life of the process.
[[noreturn]] void notification_worker();

// Starts notification_worker() on a detached thread named "notification".
void start_notification_worker();

}  // namespace zarvo
