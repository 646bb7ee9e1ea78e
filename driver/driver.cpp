#include "driver/driver.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "log/logger.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "sync/provision.h"
#include "sync/scan.h"

namespace zarvo {

namespace {

std::string user_part(const std::string& full) {
  auto at = full.find('@');
  return at == std::string::npos ? full : full.substr(0, at);
}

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

Driver::Driver(Settings settings)
    : settings_(std::move(settings)),
      sign_in_{settings_, sync_time, exiting, [this] { status_.service_unreachable(); }, {}},
      hooks_(default_hooks()) {
  settings_.wake = &sync_time;  // the calls' Retry-After waits end on "Sync now" and "Exit"
  settings_.stop_transfers = &stop_transfers;
  set_problem_listener([this](Level level, const std::string& text) { status_.note_problem(level, text); });
}

Driver::~Driver() {
  join();
  set_problem_listener(nullptr);
}

Driver::Hooks Driver::default_hooks() {
  Hooks h;
  h.getConfig = [this] { return zarvo::getConfig(settings_.workdir); };
  h.getLogin = [this] { return zarvo::getLogin(sign_in_); };
  h.syncInfrakit = [this](Pass& pass) { return zarvo::syncInfrakit(pass, [this] { sleeping = false; }); };
  h.exit_process = [](int status) { std::_Exit(status); };
  return h;
}

void Driver::reset_hooks() { hooks_ = default_hooks(); }

void Driver::set_ca_bundle(const std::filesystem::path& bundle) {
  std::lock_guard lock(thread_mutex_);
  if (alive_) throw std::logic_error("the CA bundle is set before the sync starts");
  settings_.ca_bundle = bundle;
}

// The settings, or the no-settings values after an ERROR naming the file when it cannot be
// read (an unreadable config.txt must not stop the start-up or the loop).
Config Driver::config_or_none() {
  try {
    return hooks_.getConfig();
  } catch (const std::exception& e) {
    log_window(Level::Error, std::string("config.txt cannot be read, going on as without settings: ") + e.what());
    return Config{};
  }
}

// A pause of the login step: "Sync now" and "Exit" (sync_time) cut it short.
void Driver::login_pause(double seconds) { settings_.clock->wait(sync_time, seconds); }

double Driver::at_least_retry_after(double seconds) {
  if (!settings_.service_busy) return seconds;
  return std::max(seconds, std::ceil(settings_.service_busy->remaining(settings_.clock->now())));
}

// The login step: repeats until getLogin gives a non-empty key. False when the orderly exit
// began meanwhile: then no further sign-in is tried.
bool Driver::login_step(const Config& cfg) {
  struct SignInScope {
    std::atomic<bool>& flag;
    explicit SignInScope(std::atomic<bool>& f) : flag(f) { flag = true; }
    ~SignInScope() { flag = false; }
  } scope(in_sign_in_);
  for (;;) {
    if (exiting) return false;
    try {
      if (!cfg.interval) {
        log_window(Level::Warning, "Login configuration is wrong. Set correct username and password.");
        running.clear();
      }
      LoginResult r = hooks_.getLogin();
      session_.apiKey = r.apiKey;
      session_.sync = r.interval;
      session_.username_full = r.login.username;
      session_.username = user_part(r.login.username);
      if (exiting) return false;
      if (!r.apiKey) {
        // One wait per failed sign-in: the sign-in itself does not pause after its last
        // attempt. The line says what happened; a Retry-After of the service lengthens the wait.
        const double pause = at_least_retry_after(kLoginRetryPause);
        std::string what = r.failure;
        if (pause > kLoginRetryPause)
          what += (what.empty() ? "" : "; ") + std::string("the service asked to wait, next try in ") +
                  std::to_string(static_cast<long>(pause)) + " s";
        log_window(Level::Info, "Getting login again...");
        log_window(Level::Error, "Login failed! Network permanent error or bad credentials. Sleep for 30 sec." +
                                     (what.empty() ? std::string() : " (" + what + ")"));
        // Visible state: a refusal is said as such at once, not as an outage.
        if (r.refused) status_.signin_refused();
        else status_.service_unreachable();
        login_pause(pause);
        continue;
      }
      if (r.apiKey->empty()) {
        // Settings that cannot be used say why; missing credentials (nothing was sent)
        // change the state, whose toast comes only when the state changes.
        if (r.notice)
          showNotification(*r.notice);
        else
          status_.not_configured();
        log_window(Level::Info, "Sleep for 30 sec.");
        login_pause(kLoginRetryPause);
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

void Driver::run_driver_thread() {
  set_thread_name("Start/Stop thread");
  try {
    getStarted();
  } catch (const ExitProcess&) {
    // Only the test exit hook throws this; the real one ends the process.
  }
  alive_ = false;
}

std::string Driver::getUsername() {
  Config cfg = config_or_none();
  if (!cfg.interval) return "username not configured";
  return cfg.username;
}

std::filesystem::path Driver::active_project_folder() const {
  std::lock_guard lock(project_mutex_);
  return project_folder_;
}

std::vector<MenuEntry> Driver::create_dynamic_menu() {
  return {
      {"ZARVO-Infrakit Ver." + settings_.version, false},
      {"User: " + getUsername(), false},
      {"Config", true},
      {"Sync now", true},
      {"Exit", true},
  };
}

bool Driver::run_pass() {
  reached_end_step_ = false;
  try {
    if (icon) icon->install_menu(create_dynamic_menu());
    if (iteration == 0) {
      showNotification("Sync started.");
      iteration = 1;
    }
    if (session_.apiKey && !session_.apiKey->empty() && !session_.username.empty()) {
      log_window(Level::Info, "username:" + session_.username);
      Pass pass(settings_, session_, memory_);
      const PassOutcome outcome = hooks_.syncInfrakit(pass);
      if (!pass.project.empty()) {
        std::lock_guard lock(project_mutex_);
        project_folder_ = project_folder(settings_.data_root, pass.project);
      }
      if (outcome == PassOutcome::Completed) {
        try {
          finishing_sync(session_.sync);
        } catch (const std::exception& e) {
          // The end step's failure is the pass's, as for any step after the lookup.
          log_window(Level::Error, std::string("error main thread: ") + e.what());
          sleeping = true;
          forget_provisioned_projects(memory_);
        }
      } else {
        sleeping = true;
      }
    } else {
      log_window(Level::Error, "USERNAME or APIKEY Length 0");
    }
  } catch (const std::exception& e) {
    log_window(Level::Error, e.what());
    sleeping = true;
  }
  return reached_end_step_;
}

void Driver::getStarted() {
  double backoff = 0;  // pause after consecutive early ends; 0 after an end step
  while (!condition.is_set()) {
    const Config cfg = config_or_none();
    // The orderly exit ends the process: no iteration is begun once it is under way.
    if (!login_step(cfg) || exiting) return;
    status_.signed_in();  // visible state

    const bool reached_end_step = run_pass();

    if (exit_clicked) exit_ifdone();

    if (!reached_end_step) status_.pass_ended_early();  // visible state
    if (reached_end_step) {
      backoff = 0;
      settings_.clock->sleep(1);
    } else {
      // An early end is retried with a fresh sign-in and a full read of the user's projects:
      // back off 1, 2, 4 ... s, at most 30 s, so a PC whose machine software is not set up yet
      // does not rescan the cloud every second, and a pass that failed on a busy service comes
      // again soon after it is back. A Retry-After that the service named lengthens this one
      // pause (the back-off itself does not grow with it). "Sync now" (sync_time) cuts it short.
      backoff = backoff == 0 ? 1 : std::min(backoff * 2, kEarlyEndBackoffMax);
      // "Sync now" during the pass asked for the next one right after it: the 1 s pause only.
      const double pause = pass_wanted_.exchange(false) ? 1.0 : at_least_retry_after(backoff);
      settings_.clock->wait(sync_time, pause);
    }
  }
  condition.clear();
  iteration = 0;
  // Visible state; its toast replaces "Synchronisation finished!". An agent on its way out
  // ("Exit", a stop request of the system) shows nothing more: the toast would outlive it.
  if (!exiting) status_.stopped();
}

void Driver::finishing_sync(const std::string& sync) {
  reached_end_step_ = true;
  log_file_only(Level::Info, "end of sync.");
  log_window(Level::Info, "end of sync");
  if (is_running) {
    log_window(Level::Info, "Sync will restart after sync interval.\n");
    sleeping = true;
    if (exit_clicked) exit_ifdone();
    long seconds = parse_interval(sync);
    // "Sync now" during the pass asked for the next one at once.
    if (pass_wanted_.exchange(false)) seconds = 0;
    status_.pass_completed(seconds);  // visible state
    if (seconds > 0) settings_.clock->wait(sync_time, static_cast<double>(seconds));
  } else {
    log_window(Level::Info, "No more iteration. The sync has been stopped.\n");
    status_.pass_completed(std::nullopt);  // visible state
    if (exit_clicked) exit_ifdone();
  }
}

void Driver::startIteration() {
  std::lock_guard lock(thread_mutex_);
  if (alive_) {
    log_window(Level::Info, "Sync started manually...");
    sync_time.set();
    running.set();
    is_running = !is_running;
    sync_time.clear();
    return;
  }
  if (thread_.joinable()) thread_.join();  // it has ended
  // The flags are set before the thread starts: a first pass that is quick to reach its end
  // step must already see the loop mode.
  running.set();
  is_running = !is_running;
  sync_time.clear();
  alive_ = true;
  thread_ = std::thread([this] { run_driver_thread(); });
}

void Driver::on_clicked(const std::string& item) {
  if (item == "Exit") {
    stop_transfers = true;
    // A driver in its login step has nothing in flight (a failing sign-in at start-up may
    // last as long as the outage): the exit need not wait for an iteration there.
    if ((condition.is_set() || running.is_set()) && !sleeping && !in_sign_in_) {
      showNotification("Last iteration not finished yet! The app will closed immediately afterwards.");
      exit_clicked = true;
      wake_busy_waits();
      return;
    }
    exiting = true;
    condition.set();
    sync_time.set();
    exit_ifdone();
  }
  if (item == "Sync now") {
    const bool is_running_now = running.is_set();
    const bool stop_asked = condition.is_set();
    const bool is_sleeping = sleeping;
    if (!is_running_now && stop_asked && !is_sleeping) {
      showNotification("Wait until the iteration is over!");
    } else if (is_running_now && !is_sleeping) {
      // A pass is running: the loop goes on, and the next pass follows right after this one
      // (no interval wait). A sign-in waiting to try again tries now; a Retry-After wait of
      // the pass ends (its call fails as busy), so the pass ends soon.
      if (!in_sign_in_) {
        pass_wanted_ = true;
        showNotification(kToastPassWanted);
      }
      wake_busy_waits();
    } else {
      condition.clear();
      sync_time.set();
      is_running = false;
      startIteration();
    }
  }
}

// A pulse of sync_time: a Retry-After wait of the running pass ends now (its call fails with
// the busy status), so the pass ends soon; the event itself stays clear, and no later wait
// sees it.
void Driver::wake_busy_waits() {
  sync_time.set();
  sync_time.clear();
}

void Driver::exit_ifdone() {
  exiting = true;
  sync_time.set();  // ends any wait of the sign-in at once
  showNotification("Exit app.");
  settings_.clock->sleep(3);
  if (icon) icon->stop();
  hooks_.exit_process(0);
  std::_Exit(0);  // the hook must not return; make sure
}

void Driver::icon_thread() {
  TrayIcon* tray = icon;
  if (!tray) return;
  tray->show();
  while (auto click = tray->next_click()) {
    try {
      if (*click == "Config") {
        if (on_logger) on_logger();
      } else {
        on_clicked(*click);
      }
    } catch (const std::exception& e) {
      log_window(Level::Error, e.what());
    }
  }
}

void Driver::join() {
  std::thread t;
  {
    std::lock_guard lock(thread_mutex_);
    t = std::move(thread_);
  }
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  else if (t.joinable()) t.detach();
}

}  // namespace zarvo
