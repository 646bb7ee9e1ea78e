// The sync driver loop, the interval wait and the tray control.
//
// The driver thread ("Start/Stop thread") signs in and runs one iteration per pass until a
// stop is asked for; the tray thread steers it through shared.condition, shared.running,
// shared.sync_time and the atomic flags is_running, sleeping and exit_clicked.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "account/login.h"
#include "shell/shared.h"

namespace zarvo {

// Starts the driver thread, or wakes the running one. Main thread at start-up, tray thread later.
void startIteration(TrayIcon* icon);

// The driver loop: the body of the driver thread.
void getStarted();

// Tray callback of "Sync now" and "Exit", dispatched on the label. Tray thread.
void on_clicked(TrayIcon* icon, const std::string& item);

// The five-entry tray menu.
std::vector<MenuEntry> create_dynamic_menu();

// The configured user name whole, or "username not configured".
std::string getUsername();

// The end step of an iteration with the interval wait. Throws std::invalid_argument when
// `sync` is not a whole number (the iteration's failure handling takes it).
void finishing_sync(const std::string& sync);

// The orderly exit: "Exit app.", 3 s, stop the icon, end the process with status 0.
[[noreturn]] void exit_ifdone();

// The tray thread's body: shows the icon and serves its menu clicks until it is stopped.
void icon_thread();

// Thrown by the test exit hook instead of ending the process. Not a std::exception, so the
// failure handlers of the driver and the iteration (which catch std::exception) let it pass.
struct ExitProcess {
  int status = 0;
};

// The seams of the driver: the real functions by default, replaced by tests.
struct DriverHooks {
  std::function<Config()> getConfig;
  std::function<LoginResult()> getLogin;
  std::function<void(const std::string&)> syncInfrakit;
  std::function<void(int)> exit_process;  // must not return
};
DriverHooks& driver_hooks();
void reset_driver_hooks();

// Pause after a pass whose login step itself failed (a fault, not a refused login).
inline constexpr double kLoginFaultPause = 5.0;
// Back-off after consecutive early ends: 1, 2, 4 ... seconds, at most this.
inline constexpr double kEarlyEndBackoffMax = 300.0;

// Waits until the driver thread has ended (tests; returns at once when there is none).
void join_driver();
bool driver_alive();

}  // namespace zarvo
