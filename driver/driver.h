// The sync driver: the one object that owns the agent's running state.
//
// It holds the settings, the session of the sign-in, the sync engine's memory from pass to
// pass, the sync status the tray shows, the three events and the flags through which the tray
// steers the loop, and the tray and GUI root (not owned). The driver thread ("Start/Stop
// thread") signs in and runs one pass per turn until a stop is asked for; a pass returns its
// outcome and the driver alone takes the end step, waits for the interval and ends the process.
//
// Threads: the session, the memory's pass fields and the status reports are written by the
// driver thread only. The flags are written by the tray and driver threads and are atomics;
// the three events order their hand-over.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/login.h"
#include "account/session.h"
#include "driver/sync_status.h"
#include "driver/tray.h"
#include "platform/event.h"
#include "settings/settings.h"
#include "sync/context.h"
#include "sync/synch.h"

namespace zarvo {

// Thrown by the test exit hook instead of ending the process. Not a std::exception, so the
// failure handlers of the driver and the iteration (which catch std::exception) let it pass.
struct ExitProcess {
  int status = 0;
};

// Pause after a pass whose login step itself failed (a fault, not a refused login).
inline constexpr double kLoginFaultPause = 5.0;
// Back-off after consecutive early ends: 1, 2, 4 ... seconds, at most this. It equals the
// pause after a failed sign-in, so a pass that failed on a busy or broken service is tried
// again as soon as a sign-in would be, and the first pass after the service is back comes
// within about 30 s of it.
inline constexpr double kEarlyEndBackoffMax = 30.0;
// The pause after a failed sign-in (its connection attempts and their 1 s and 2 s waits
// included): the only wait of such a cycle.
inline constexpr double kLoginRetryPause = 30.0;
// The toast of "Sync now" during a pass.
inline constexpr const char* kToastPassWanted = "Sync now: the next pass starts right after the running one.";

class Driver {
 public:
  // The seams of the driver: the real functions by default, replaced by tests.
  struct Hooks {
    std::function<Config()> getConfig;
    std::function<LoginResult()> getLogin;
    std::function<PassOutcome(Pass&)> syncInfrakit;
    std::function<void(int)> exit_process;  // must not return
  };

  explicit Driver(Settings settings);
  ~Driver();  // joins the driver thread
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  const Settings& settings() const { return settings_; }
  // The agent's own CA bundle once start-up built it; before the driver thread starts only.
  void set_ca_bundle(const std::filesystem::path& bundle);
  Session& session() { return session_; }
  Memory& memory() { return memory_; }
  SyncStatus& status() { return status_; }
  Hooks& hooks() { return hooks_; }
  void reset_hooks();

  // Starts the driver thread, or wakes the running one. Main thread at start-up, tray thread later.
  void startIteration();
  // The driver loop: the body of the driver thread.
  void getStarted();
  // Tray callback of "Sync now" and "Exit", dispatched on the label. Tray thread.
  void on_clicked(const std::string& item);
  // The five-entry tray menu.
  std::vector<MenuEntry> create_dynamic_menu();
  // The configured user name whole, or "username not configured".
  std::string getUsername();
  // The end step of a pass with the interval wait. Throws std::invalid_argument when `sync` is
  // not a whole number (the driver logs it as the pass's failure).
  void finishing_sync(const std::string& sync);
  // The orderly exit: "Exit app.", 3 s, stop the icon, end the process with status 0.
  [[noreturn]] void exit_ifdone();
  // The tray thread's body: shows the icon and serves its menu clicks until it is stopped.
  void icon_thread();

  // Waits until the driver thread has ended (returns at once when there is none).
  void join();
  bool alive() const { return alive_; }

  // The tray's menu entry "Allow N held-back deletions".
  DeletionAllowance& deletions() { return memory_.deletions; }
  // The local folder of the project the last pass worked on; empty before any pass found one.
  std::filesystem::path active_project_folder() const;

  // Set by the shell (not owned; absent in core-only tests).
  TrayIcon* icon = nullptr;
  GuiRoot* root = nullptr;
  // Action of the "Config" menu entry (set by the window code).
  std::function<void()> on_logger;

  Event condition;  // stop request
  Event running;    // the sync loop is active or wanted
  Event sync_time;  // wakes the interval wait and the sign-in's pauses
  std::atomic<bool> is_running{false};
  std::atomic<bool> sleeping{false};
  std::atomic<int> iteration{0};
  std::atomic<bool> exit_clicked{false};
  std::atomic<bool> loggerOpen{false};
  // The orderly exit has begun: the sign-in makes no further attempt and its waits end.
  std::atomic<bool> exiting{false};
  // "Exit" was chosen (or the system asked the agent to end): the storage transfers of the
  // running pass stop, so the pass ends within seconds, not after its downloads and uploads.
  std::atomic<bool> stop_transfers{false};

 private:
  Hooks default_hooks();
  Config config_or_none();
  void login_pause(double seconds);
  // `seconds`, or longer when the service asked through Retry-After not to be called sooner.
  double at_least_retry_after(double seconds);
  // Ends the Retry-After waits of a busy pass ("Sync now" or "Exit" while it runs).
  void wake_busy_waits();
  bool login_step(const Config& cfg);
  void run_driver_thread();
  // One pass of the loop after its sign-in; true when it reached its end step.
  bool run_pass();

  Settings settings_;
  Session session_;
  Memory memory_;
  SyncStatus status_;
  SignIn sign_in_;
  Hooks hooks_;

  mutable std::mutex project_mutex_;
  std::filesystem::path project_folder_;  // active_project_folder()
  std::mutex thread_mutex_;
  std::thread thread_;
  std::atomic<bool> alive_{false};
  std::atomic<bool> reached_end_step_{false};
  std::atomic<bool> in_sign_in_{false};
  // "Sync now" during a pass: the next pass starts without the interval wait.
  std::atomic<bool> pass_wanted_{false};
};

}  // namespace zarvo
