#include "shell/driver.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/clock.h"
#include "platform/thread.h"
#include "shell/sync_status.h"
#include "sync/synch.h"
#include "ui/logger.h"

namespace zarvo {

namespace {

DriverHooks default_hooks() {
  DriverHooks h;
  h.getConfig = [] { return zarvo::getConfig(); };
  h.getLogin = [] { return zarvo::getLogin(); };
  h.syncInfrakit = [](const std::string& s) { zarvo::syncInfrakit(s); };
  h.exit_process = [](int status) { std::_Exit(status); };
  return h;
}

DriverHooks hooks = default_hooks();

// The driver thread handle (my_thread). A new thread replaces it only after the old one ended.
std::mutex thread_mutex;
std::thread my_thread;
std::atomic<bool> alive{false};

// Whether the iteration of the current pass reached its end step (finishing_sync ran).
std::atomic<bool> reached_end_step{false};

// The driver is in its login step: no iteration is in flight, so "Exit" need not wait.
std::atomic<bool> in_sign_in{false};

// The settings, or the no-settings values after an ERROR naming the file when it cannot be
// read (an unreadable config.txt must not stop the start-up or the loop).
Config config_or_none() {
  try {
    return hooks.getConfig();
  } catch (const std::exception& e) {
    log_window(Level::Error, std::string("config.txt cannot be read, going on as without settings: ") + e.what());
    return Config{};
  }
}

// A pause of the login step: "Sync now" and "Exit" (shared.sync_time) cut it short.
void login_pause(double seconds) { clock().wait(shared.sync_time, seconds); }

struct SignInScope {
  SignInScope() { in_sign_in = true; }
  ~SignInScope() { in_sign_in = false; }
};

std::string user_part(const std::string& full) {
  auto at = full.find('@');
  return at == std::string::npos ? full : full.substr(0, at);
}

// The login step (A2): repeats until getLogin gives a non-empty key. False when the orderly
// exit began meanwhile: then no further sign-in is tried.
bool login_step(const Config& cfg) {
  SignInScope scope;
  for (;;) {
    if (shared.exiting) return false;
    try {
      if (!cfg.interval) {
        log_window(Level::Warning, "Login configuration is wrong. Set correct username and password.");
        shared.running.clear();
      }
      LoginResult r = hooks.getLogin();
      shared.apiKey = r.apiKey;
      shared.sync = r.interval;
      shared.username_full = r.login.username;
      shared.username = user_part(r.login.username);
      if (shared.exiting) return false;
      if (!r.apiKey) {
        log_window(Level::Info, "Getting login again...");
        log_window(Level::Error, "Login failed! Network permanent error or bad credentials. Sleep for 30 sec.");
        sync_status().service_unreachable();  // visible state
        login_pause(30);
        continue;
      }
      if (r.apiKey->empty()) {
        // Settings that cannot be used say why; a refusal by the service changes the state,
        // whose toast comes only when the state changes.
        if (r.notice)
          showNotification(*r.notice);
        else
          sync_status().signin_refused();
        log_window(Level::Info, "Sleep for 30 sec.");
        login_pause(30);
        continue;
      }
      return true;
    } catch (const std::exception& e) {
      // A fault of the step itself would repeat at once for as long as it lasts; a short
      // pause keeps it from spinning a core and flooding the log.
      log_window(Level::Error, e.what());
      login_pause(kLoginFaultPause);
    }
  }
}

void run_driver_thread() {
  set_thread_name("Start/Stop thread");
  try {
    getStarted();
  } catch (const ExitProcess&) {
    // Only the test exit hook throws this; the real one ends the process.
  }
  alive = false;
}

}  // namespace

DriverHooks& driver_hooks() { return hooks; }
void reset_driver_hooks() { hooks = default_hooks(); }

std::string getUsername() {
  Config cfg = config_or_none();
  if (!cfg.interval) return "username not configured";
  return cfg.username;
}

std::vector<MenuEntry> create_dynamic_menu() {
  return {
      {"ZARVO-Infrakit Ver." + shared.version, false},
      {"User: " + getUsername(), false},
      {"Config", true},
      {"Sync now", true},
      {"Exit", true},
  };
}

void getStarted() {
  double backoff = 0;  // pause after consecutive early ends; 0 after an end step
  while (!shared.condition.is_set()) {
    const Config cfg = config_or_none();
    // The orderly exit ends the process: no iteration is begun once it is under way.
    if (!login_step(cfg) || shared.exiting) return;
    sync_status().signed_in();  // visible state

    reached_end_step = false;
    try {
      if (shared.icon) shared.icon->install_menu(create_dynamic_menu());
      if (shared.iteration == 0) {
        showNotification("Sync started.");
        shared.iteration = 1;
      }
      if (shared.apiKey && !shared.apiKey->empty() && !shared.username.empty()) {
        log_window(Level::Info, "username:" + shared.username);
        hooks.syncInfrakit(shared.sync);
      } else {
        log_window(Level::Error, "USERNAME or APIKEY Length 0");
      }
    } catch (const std::exception& e) {
      log_window(Level::Error, e.what());
      shared.sleeping = true;
    }

    if (shared.exit_clicked) exit_ifdone();

    if (!reached_end_step) sync_status().pass_ended_early();  // visible state
    if (reached_end_step) {
      backoff = 0;
      clock().sleep(1);
    } else {
      // An early end is retried with a fresh sign-in and a full read of the user's projects:
      // back off 1, 2, 4 ... s so a PC whose machine software is not set up yet does not
      // rescan the cloud every second. "Sync now" (sync_time) cuts the pause short.
      backoff = backoff == 0 ? 1 : std::min(backoff * 2, kEarlyEndBackoffMax);
      clock().wait(shared.sync_time, backoff);
    }
  }
  shared.condition.clear();
  shared.iteration = 0;
  sync_status().stopped();  // visible state; its toast replaces "Synchronisation finished!"
}

namespace {
// The interval as a whole number: blanks and line breaks around it and a leading sign allowed.
long parse_interval(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string t = text.substr(b, e - b);
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  bool digits = i < t.size();
  for (std::size_t k = i; k < t.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(t[k]))) digits = false;
  if (!digits) throw std::invalid_argument("invalid literal for int() with base 10: '" + text + "'");
  try {
    return std::stol(t);
  } catch (const std::out_of_range&) {
    return t[0] == '-' ? -1 : std::numeric_limits<long>::max();
  }
}
}  // namespace

void finishing_sync(const std::string& sync) {
  reached_end_step = true;
  log_file_only(Level::Info, "end of sync.");
  log_window(Level::Info, "end of sync");
  if (shared.is_running) {
    log_window(Level::Info, "Sync will restart after sync interval.\n");
    shared.sleeping = true;
    if (shared.exit_clicked) exit_ifdone();
    long seconds = parse_interval(sync);
    sync_status().pass_completed(seconds);  // visible state
    if (seconds > 0) clock().wait(shared.sync_time, static_cast<double>(seconds));
  } else {
    log_window(Level::Info, "No more iteration. The sync has been stopped.\n");
    sync_status().pass_completed(std::nullopt);  // visible state
    if (shared.exit_clicked) exit_ifdone();
  }
}

void startIteration(TrayIcon* icon) {
  (void)icon;
  std::lock_guard lock(thread_mutex);
  if (alive) {
    log_window(Level::Info, "Sync started manually...");
    shared.sync_time.set();
    shared.running.set();
    shared.is_running = !shared.is_running;
    shared.sync_time.clear();
    return;
  }
  if (my_thread.joinable()) my_thread.join();  // it has ended
  // The flags are set before the thread starts: a first pass that is quick to reach its end
  // step must already see the loop mode.
  shared.running.set();
  shared.is_running = !shared.is_running;
  shared.sync_time.clear();
  alive = true;
  my_thread = std::thread(run_driver_thread);
}

void on_clicked(TrayIcon* icon, const std::string& item) {
  if (item == "Exit") {
    // A driver in its login step has nothing in flight (a failing sign-in at start-up may
    // last as long as the outage): the exit need not wait for an iteration there.
    if ((shared.condition.is_set() || shared.running.is_set()) && !shared.sleeping && !in_sign_in) {
      showNotification("Last iteration not finished yet! The app will closed immediately afterwards.");
      shared.exit_clicked = true;
      return;
    }
    shared.exiting = true;
    shared.condition.set();
    shared.sync_time.set();
    exit_ifdone();
  }
  if (item == "Sync now") {
    const bool running = shared.running.is_set();
    const bool condition = shared.condition.is_set();
    const bool sleeping = shared.sleeping;
    if (!running && condition && !sleeping) {
      showNotification("Wait until the iteration is over!");
    } else if (running && !sleeping) {
      shared.is_running = !shared.is_running;
      showNotification("Wait for the last iteration to complete. Then CLICK 'Sync Now' again.");
      shared.running.clear();
      shared.condition.set();
    } else {
      shared.condition.clear();
      shared.sync_time.set();
      shared.is_running = false;
      startIteration(icon);
    }
  }
}

void exit_ifdone() {
  shared.exiting = true;
  shared.sync_time.set();  // ends any wait of the sign-in at once
  showNotification("Exit app.");
  clock().sleep(3);
  if (shared.icon) shared.icon->stop();
  hooks.exit_process(0);
  std::_Exit(0);  // the hook must not return; make sure
}

void icon_thread() {
  TrayIcon* icon = shared.icon;
  if (!icon) return;
  icon->show();
  while (auto click = icon->next_click()) {
    try {
      if (*click == "Config") {
        if (shared.on_logger) shared.on_logger();
      } else {
        on_clicked(icon, *click);
      }
    } catch (const std::exception& e) {
      log_window(Level::Error, e.what());
    }
  }
}

void join_driver() {
  std::thread t;
  {
    std::lock_guard lock(thread_mutex);
    t = std::move(my_thread);
  }
  if (t.joinable()) t.join();
}

bool driver_alive() { return alive; }

}  // namespace zarvo
