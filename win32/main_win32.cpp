// The Windows agent's entry and start-up, from the command line to the message loop:
//
//   log set-up; settings; hidden GUI root; notification-area icon "Vuzire" and its menu; the
//   log and settings window as the "Config" action; single-instance guard; TLS trust; CA
//   bundle; reachability probe; console; the balloon worker; the version line; the
//   certificate lines; the tray thread "iconThread"; the sync driver; the 100 ms log drain;
//   the message loop.
//
// Every call into the driver, the settings and the start-up of the core is made here; the
// icon and the window see the core only through the hooks they are given.
#include <atomic>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/login.h"
#include "client/http.h"
#include "client/tls.h"
#include "driver/driver.h"
#include "driver/startup.h"
#include "driver/sync_status.h"
#include "log/logger.h"
#include "platform/console.h"
#include "platform/core_dumps.h"
#include "platform/instance_lock.h"
#include "platform/memory.h"
#include "platform/process_signals.h"
#include "platform/thread.h"
#include "settings/command_line.h"
#include "settings/environment_file.h"
#include "settings/install_paths.h"
#include "settings/settings.h"
#include "win32/tray_win32.h"
#include "win32/window_win32.h"

namespace {

namespace fs = std::filesystem;
using namespace zarvo;

// The driver once start-up made it; a stop request before that ends the process at once.
std::atomic<Driver*> the_driver{nullptr};

// A stop request (Ctrl+C, closing the console, the session ending) ends the agent as the menu
// entry "Exit" does: at once when it is idle, else when the running iteration has ended.
void on_stop_request(int) {
  static std::atomic<bool> taken{false};
  if (taken.exchange(true)) return;
  log_window(Level::Info, "Stop requested by the system: ending as \"Exit\" does.");
  if (Driver* driver = the_driver.load()) {
    driver->on_clicked("Exit");
    return;
  }
  // Nothing runs yet that could be cut off.
  std::_Exit(0);
}

// The working folder: the current folder when it already is one (a start in a folder laid
// out by hand, the build folder), else the program's own folder.
fs::path choose_working_folder() {
  std::error_code ec;
  const fs::path current = fs::current_path(ec);
  if (!ec && is_working_folder(current)) return current;
  return executable_path().parent_path();
}

// Objects of the process's one life: never destroyed, since detached threads use them until
// the process ends.
win32::Win32Root* root = nullptr;
win32::Win32TrayIcon* icon = nullptr;
win32::LogWindow* window = nullptr;
std::vector<std::unique_ptr<InstanceLock>>* locks = nullptr;

void CALLBACK drain_timer(HWND, UINT, UINT_PTR, DWORD) { poll_messages(); }

}  // namespace

int main(int argc, char** argv) {
  // A crash dump would hold the password and the service key.
  disable_core_dumps();
  limit_heap_arenas();
  take_stop_requests(on_stop_request);

  // 1. The command line (-h, --version and a bad one end here) and the log set-up.
  CommandLine cl;
  if (auto status = parse_args(argc, argv, cl, std::cout, std::cerr)) return *status;
  set_startup_echo(true);
  const fs::path workdir = choose_working_folder();
  std::error_code ec;
  fs::current_path(workdir, ec);
  if (ec) {
    std::cerr << "Cannot start: cannot enter the working folder " << workdir.string() << ": " << ec.message()
              << std::endl;
    return 1;
  }
  // The field settings file fills in what the environment lacks, before any setting is read.
  std::vector<std::string> field_warnings;
  if (auto file = environment_file_path()) field_warnings = apply_environment_file(*file);
  try {
    setup_logging(workdir / "logs", cl.threshold);
  } catch (const std::exception& e) {
    std::cerr << "Cannot start: " << e.what() << std::endl;
    return 1;
  }
  log_window(Level::Info, "Working folder: " + workdir.string());
  for (const std::string& w : field_warnings) log_window(Level::Warning, w);

  // 2. The settings and the driver that owns the running state.
  Driver& driver = *new Driver(load_settings(workdir));
  the_driver = &driver;
  const Settings& settings = driver.settings();

  // 3. and 4. The hidden GUI root and the icon; nothing is shown yet.
  try {
    root = new win32::Win32Root();
    win32::TrayHooks tray_hooks;
    tray_hooks.status = [&driver] { return driver.status().snapshot(); };
    tray_hooks.held_back = [&driver] { return driver.deletions().held_back.load(); };
    tray_hooks.allowed = [&driver] { return driver.deletions().allowed.load(); };
    tray_hooks.allow = [&driver] {
      const int held = driver.deletions().held_back.load();
      if (held <= 0) return;
      driver.deletions().allowed = true;
      log_window(Level::Info, "Held-back deletions allowed: the next pass applies " + std::to_string(held) + " of them.");
    };
    tray_hooks.no_area = [&driver] {
      if (driver.on_logger) driver.on_logger();
    };
    tray_hooks.balloon_title = "ZARVO-Infrakit - " + settings.version;
    icon = new win32::Win32TrayIcon(*root, "Vuzire", driver.create_dynamic_menu(), std::move(tray_hooks));
  } catch (const std::exception& e) {
    log_window(Level::Warning, "Error loading icon!");
    std::cout << "Error loading icon: " << e.what() << std::endl;
    poll_messages();  // the message loop never runs: write the line now
    return 1;
  }
  driver.root = root;
  driver.icon = icon;

  // The log and settings window, made at the first "Config".
  win32::WindowHooks window_hooks;
  window_hooks.title = "ZARVO Infrakit Sync - " + settings.version;
  window_hooks.read_settings = [&settings] {
    const Config cfg = getConfigOrNone(settings.workdir);
    return win32::SettingsFields{cfg.username, cfg.password, cfg.interval ? *cfg.interval : std::string()};
  };
  window_hooks.save = [&settings](const win32::SettingsFields& f) {
    save_config(settings.workdir, f.username, f.password, f.interval);
  };
  window_hooks.stored_records = [] { return stored_records(); };
  window_hooks.log_folder = [&settings] {
    fs::path folder = log_file_path().parent_path();
    return folder.empty() ? settings.workdir / "logs" : folder;
  };
  window_hooks.set_open = [&driver](bool open) { driver.loggerOpen = open; };
  window = new win32::LogWindow(std::move(window_hooks));
  driver.on_logger = [] { root->post([] { window->show(); }); };

  // 5. Single-instance guard for the life of the process: the working folder's, the data
  // root's and the ZARVO_LOCK_FILE lock when set.
  locks = new std::vector<std::unique_ptr<InstanceLock>>();
  if (auto status = take_instance_locks(settings, *locks)) return *status;

  // 6. and 7. TLS trust and the agent's own CA bundle.
  const CaBundleResult built = install_ca_bundle(driver);

  // 8. Reachability probe.
  probe_service(settings.http(nullptr), settings.baseUrl);

  // 9. Console window.
  hide_console();

  // 10. Notifications as the icon's balloons, one after another.
  std::thread([] {
    set_thread_name("notification");
    for (;;) icon->notify(notification_channel().take());
  }).detach();

  // 11. to 13. The start lines; 14. the tray thread; 15. the sync driver.
  start_agent(driver, built);

  // 16. Log drain on the GUI thread.
  ::SetTimer(nullptr, 0, 100, &drain_timer);

  // 17. The message loop for the rest of the process's life.
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (window->pre_translate(msg)) continue;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  // Only an outside request to quit gets here; other threads still use the shell's objects.
  poll_messages();
  std::_Exit(static_cast<int>(msg.wParam));
}
