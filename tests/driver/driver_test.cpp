// The sync driver and the tray control, driven through their transition table with a fake
// clock: pauses cost nothing, and clicks happen "during" a pause through the clock's hook.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "driver/driver.h"
#include "sync/scan.h"
#include "driver/sync_status.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace zarvo {
namespace {

using test::FakeClock;
using test::LogCapture;
using test::Pause;

// A tray icon that records what the driver does to it.
class RecordingIcon : public TrayIcon {
 public:
  void install_menu(std::vector<MenuEntry> entries) override {
    std::lock_guard lock(m);
    menus.push_back(std::move(entries));
  }
  void show() override {}
  void stop() override { stopped = true; }
  std::optional<std::string> next_click() override { return std::nullopt; }
  std::mutex m;
  std::vector<std::vector<MenuEntry>> menus;
  std::atomic<bool> stopped{false};
};

LoginResult good_login(const std::string& interval = "300") {
  return LoginResult{{"max.mustermann@site.example", "pw"}, std::string("KEY"), interval};
}

// Default settings on `clock`.
Settings on_clock(Clock& clock) {
  Settings s;
  s.clock = &clock;
  return s;
}

// A scripted driver run. Each iteration runs the next scripted action; when the script is
// used up, the iteration asks the loop to stop ("Sync now" while busy) and ends early.
class Driver : public ::testing::Test {
 protected:
  using Action = std::function<PassOutcome(zarvo::Driver&, Pass&)>;

  void SetUp() override { make_driver(); }
  void TearDown() override { driver->join(); }

  // A fresh driver (and with it fresh flags, events and status) on the test's clock, with the
  // scripted seams.
  void make_driver() {
    if (driver) driver->join();
    driver.reset();  // first: its end clears the problem listener the new one sets
    driver = std::make_unique<zarvo::Driver>(on_clock(clk));
    driver->icon = &icon;
    driver->hooks().getConfig = [this] { return config; };
    driver->hooks().getLogin = [this] {
      std::lock_guard lock(m);
      ++logins;
      if (login_script.empty()) return good_login();
      LoginResult r = login_script.front();
      login_script.pop_front();
      return r;
    };
    driver->hooks().syncInfrakit = [this](Pass& pass) {
      Action action;
      {
        std::lock_guard lock(m);
        ++iterations;
        if (!iteration_script.empty()) {
          action = iteration_script.front();
          iteration_script.pop_front();
        }
      }
      if (action) {
        driver->sleeping = false;  // what the pass does once the serial number is read
        return action(*driver, pass);
      }
      stop_from_tray(*driver);
      return PassOutcome::EndedEarly;
    };
    driver->hooks().exit_process = [this](int status) {
      exit_status = status;
      throw ExitProcess{status};
    };
  }

  static void stop_from_tray(zarvo::Driver& d) {
    // A stop request of the loop, as it stands while the pass runs.
    d.is_running = false;
    d.running.clear();
    d.condition.set();
  }
  static PassOutcome reach_end(zarvo::Driver&, Pass&) { return PassOutcome::Completed; }
  static PassOutcome end_early(zarvo::Driver&, Pass&) { return PassOutcome::EndedEarly; }

  void run() {
    driver->startIteration();
    driver->join();
  }

  std::vector<std::string> lines() { return log.lines(); }
  std::vector<std::string> notes() { return log.notifications(); }
  std::vector<Pause> pauses() { return clk.pauses(); }

  LogCapture log;  // first: empties the log and notification channels
  FakeClock clk;
  RecordingIcon icon;
  Config config{"max.mustermann@site.example", "pw", std::string("300")};
  std::mutex m;
  std::deque<LoginResult> login_script;
  std::deque<Action> iteration_script;
  int logins = 0;
  int iterations = 0;
  std::optional<int> exit_status;
  std::unique_ptr<zarvo::Driver> driver;  // last: ends (joining its thread) before the rest
};

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}
int count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<int>(std::count(v.begin(), v.end(), s));
}

TEST_F(Driver, EndStepWaitsTheIntervalThenSignsInAgain) {
  iteration_script = {reach_end, reach_end};
  run();
  EXPECT_EQ(logins, 3);
  EXPECT_EQ(iterations, 3);
  auto l = lines();
  EXPECT_TRUE(has(l, "INFO - username:max.mustermann"));
  EXPECT_TRUE(has(l, "INFO - end of sync."));  // the file-only line
  EXPECT_TRUE(has(l, "INFO - end of sync"));
  // The message ends with a line break: an empty line follows it in the file.
  auto it = std::find(l.begin(), l.end(), "INFO - Sync will restart after sync interval.");
  ASSERT_NE(it, l.end());
  ASSERT_NE(it + 1, l.end());
  EXPECT_EQ(*(it + 1), "");
  // Two interval waits of 300 s, each followed by the 1 s pause.
  std::vector<std::string> seen;
  for (auto& p : pauses()) seen.push_back((p.kind == Pause::Wait ? "wait " : "sleep ") + std::to_string(int(p.seconds)));
  std::vector<std::string> want{"wait 300", "sleep 1", "wait 300", "sleep 1", "wait 1"};
  EXPECT_EQ(seen, want);
  auto n = notes();
  EXPECT_EQ(count(n, "Sync started."), 1);
  // The last iteration ended early while stopping: the loop ends without a notification.
  EXPECT_FALSE(has(n, "Synchronisation finished!"));
  EXPECT_EQ(driver->iteration, 0);
  EXPECT_FALSE(driver->condition.is_set());
  // A fresh menu at every pass, with the whole user name.
  ASSERT_EQ(icon.menus.size(), 3u);
  ASSERT_EQ(icon.menus[0].size(), 5u);
  EXPECT_EQ(icon.menus[0][0].label, "ZARVO-Infrakit Ver.1.1.0.18.6");
  EXPECT_FALSE(icon.menus[0][0].enabled);
  EXPECT_EQ(icon.menus[0][1].label, "User: max.mustermann@site.example");
  EXPECT_FALSE(icon.menus[0][1].enabled);
  EXPECT_EQ(icon.menus[0][2].label, "Config");
  EXPECT_EQ(icon.menus[0][3].label, "Sync now");
  EXPECT_EQ(icon.menus[0][4].label, "Exit");
}

TEST_F(Driver, SyncNowDuringTheWaitEndsItAtOnce) {
  iteration_script = {reach_end};
  clk.hook = [this](const Pause& p) {
    if (p.kind == Pause::Wait && p.seconds == 300) driver->on_clicked("Sync now");
  };
  run();
  auto ps = pauses();
  ASSERT_GE(ps.size(), 1u);
  EXPECT_EQ(ps[0].kind, Pause::Wait);
  EXPECT_TRUE(ps[0].woken);
  EXPECT_TRUE(has(lines(), "INFO - Sync started manually..."));
  EXPECT_EQ(logins, 2);
  EXPECT_EQ(count(notes(), "Sync started."), 1);
}

// "Open project folder" opens the folder of the project the last pass found; a pass that found
// none leaves the one before in place.
TEST_F(Driver, ActiveProjectFolderIsTheLastOneAPassFound) {
  EXPECT_TRUE(driver->active_project_folder().empty());
  iteration_script = {[](zarvo::Driver&, Pass& pass) {
                        pass.project = "B12 Nord";
                        return PassOutcome::Completed;
                      },
                      end_early};
  run();
  EXPECT_EQ(driver->active_project_folder(), project_folder(driver->settings().data_root, "B12 Nord"));
}

// "Sync now" during a pass does not stop the loop: the next pass follows right after it,
// without the interval wait, and the toast says so.
TEST_F(Driver, SyncNowWhileBusyAsksForTheNextPassAtOnce) {
  iteration_script = {[](zarvo::Driver& d, Pass&) {
                        d.on_clicked("Sync now");
                        d.on_clicked("Sync now");  // a second click asks for nothing more
                        return PassOutcome::Completed;
                      },
                      reach_end};
  run();
  EXPECT_EQ(iterations, 3);
  auto n = notes();
  EXPECT_EQ(count(n, kToastPassWanted), 2);
  EXPECT_FALSE(has(n, "Wait for the last iteration to complete. Then CLICK 'Sync Now' again."));
  EXPECT_FALSE(has(n, "Wait until the iteration is over!"));
  std::vector<std::string> seen;
  for (auto& p : pauses()) seen.push_back((p.kind == Pause::Wait ? "wait " : "sleep ") + std::to_string(int(p.seconds)));
  // No interval wait after the first pass; the second waits its interval as usual.
  EXPECT_EQ(seen, (std::vector<std::string>{"sleep 1", "wait 300", "sleep 1", "wait 1"}));
  EXPECT_FALSE(has(lines(), "INFO - No more iteration. The sync has been stopped."));

  // A stopped loop: "Sync now" starts a new driver thread, and "Sync started." again.
  EXPECT_EQ(driver->status().snapshot().state, SyncState::Stopped);
  iteration_script = {};
  driver->on_clicked("Sync now");
  driver->join();
  EXPECT_EQ(count(notes(), "Sync started."), 2);
  EXPECT_EQ(iterations, 4);
}

// After "Exit" (or a stop request of the system, which takes the same way) nothing tells of a
// stopped sync: the agent is gone by the time such a toast would be read.
TEST_F(Driver, ExitShowsNoStoppedToast) {
  iteration_script = {reach_end};
  clk.hook = [this](const Pause& p) {
    if (p.kind == Pause::Wait && p.seconds == 300) {
      try {
        driver->on_clicked("Exit");
      } catch (const ExitProcess&) {
        // the test's exit hook, on this thread
      }
    }
  };
  run();
  EXPECT_EQ(exit_status, std::optional<int>(0));
  auto n = notes();
  EXPECT_TRUE(has(n, "Exit app."));
  EXPECT_FALSE(has(n, kToastStopped));
  EXPECT_FALSE(has(n, "Synchronisation finished!"));
  EXPECT_EQ(iterations, 1);
}

TEST_F(Driver, ExitWhileBusyWaitsForTheIterationToEnd) {
  struct Case {
    const char* name;
    Action end;
  };
  for (const Case& c : {Case{"end step", reach_end}, Case{"early end", end_early}}) {
    SCOPED_TRACE(c.name);
    make_driver();
    exit_status.reset();
    iteration_script = {[&c](zarvo::Driver& d, Pass& pass) {
      // The pass's clients see the stop at once: their storage transfers end.
      const std::atomic<bool>* stop = pass.net.stop_transfers;
      EXPECT_TRUE(stop && !stop->load());
      d.on_clicked("Exit");
      EXPECT_TRUE(d.exit_clicked);
      EXPECT_TRUE(stop && stop->load());
      return c.end(d, pass);
    }};
    run();
    EXPECT_EQ(exit_status, 0);
    auto n = notes();
    EXPECT_TRUE(has(n, "Last iteration not finished yet! The app will closed immediately afterwards."));
    EXPECT_TRUE(has(n, "Exit app."));
    EXPECT_TRUE(icon.stopped);
    EXPECT_EQ(iterations, 1) << "no iteration after the exit";
    ASSERT_FALSE(pauses().empty());
    EXPECT_EQ(pauses().back().seconds, 3);  // the toast's time before the icon goes
    iterations = 0;
    icon.stopped = false;
  }
}

// The visible state follows the passes, and the toasts come once per change of condition:
// two unanswered sign-ins give one "not reachable", the next good one "reachable again", two
// refused ones one "Login failed!", and the stop one "stopped".
TEST_F(Driver, VisibleStateFollowsThePassesWithOneToastPerChange) {
  std::vector<SyncState> states;
  std::mutex states_mutex;
  driver->status().set_listener([&](const StatusSnapshot& s) {
    std::lock_guard lock(states_mutex);
    if (states.empty() || states.back() != s.state) states.push_back(s.state);
  });
  const LoginResult unanswered{{"u@x", "p"}, std::nullopt, "300"};
  LoginResult refused{{"u@x", "p"}, std::nullopt, "300"};
  refused.refused = true;
  refused.failure = "credentials refused (HTTP status 401)";
  const LoginResult emptied{{"", ""}, std::string(), "0"};  // what the refusal left behind
  login_script = {unanswered, unanswered, good_login(), refused, emptied, good_login()};
  iteration_script = {reach_end};
  run();
  driver->status().set_listener(nullptr);

  // The agent starts as syncing; the first ERROR line reports that state before the failure.
  EXPECT_EQ(states, (std::vector<SyncState>{SyncState::Syncing, SyncState::Failing, SyncState::Syncing, SyncState::Idle,
                                            SyncState::Failing, SyncState::Syncing, SyncState::Failing,
                                            SyncState::Stopped}));
  auto n = notes();
  EXPECT_EQ(count(n, kToastUnreachable), 1);
  EXPECT_EQ(count(n, kToastReachable), 1);
  // The refusal is said at once and as such, never as an outage; the emptied settings that
  // follow it add no toast of their own.
  EXPECT_EQ(count(n, kToastSignInRefused), 1);
  EXPECT_EQ(count(n, kToastNotConfigured), 0);
  EXPECT_EQ(count(n, kToastStopped), 1);
  const StatusSnapshot last = driver->status().snapshot();
  ASSERT_TRUE(last.last_pass.has_value());
  EXPECT_FALSE(last.next_pass.has_value());
}

TEST_F(Driver, LoginFailuresRetryEvery30Seconds) {
  login_script = {LoginResult{{"u@x", "p"}, std::nullopt, "300"}, LoginResult{{"", ""}, std::string(), "0"},
                  good_login()};
  run();
  EXPECT_EQ(logins, 3);
  auto l = lines();
  EXPECT_TRUE(has(l, "INFO - Getting login again..."));
  EXPECT_TRUE(has(l, "ERROR - Login failed! Network permanent error or bad credentials. Sleep for 30 sec."));
  EXPECT_TRUE(has(l, "INFO - Sleep for 30 sec."));
  // Nothing was sent without credentials: no word of a failed login, a pointer to the form.
  EXPECT_TRUE(has(notes(), kToastNotConfigured));
  for (const std::string& note : notes()) EXPECT_EQ(note.find("Login failed"), std::string::npos) << note;
  // Waits on sync_time, so "Sync now" and "Exit" cut them short.
  auto p = pauses();
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p[0].kind, Pause::Wait);
  EXPECT_EQ(p[0].seconds, 30);
  EXPECT_EQ(p[1].kind, Pause::Wait);
  EXPECT_EQ(p[1].seconds, 30);
  // "Sync started." only after the first successful login.
  EXPECT_EQ(count(notes(), "Sync started."), 1);
}

TEST_F(Driver, SettingsProblemShowsItsOwnNotice) {
  LoginResult no_interval{{"u@x", "p"}, std::string(), "0"};
  no_interval.notice = "Sync time must be filled in";
  login_script = {no_interval, good_login()};
  run();
  EXPECT_TRUE(has(notes(), "Sync time must be filled in"));
  EXPECT_FALSE(has(notes(), kToastNotConfigured));
}

// "Exit" while the first sign-in keeps failing (the service is down at start): nothing is in
// flight, so the agent ends at once instead of waiting for the outage to end. The test's own
// clock measures from the click to the exit.
TEST_F(Driver, ExitDuringFailingSignInEndsAtOnce) {
  driver->hooks().getLogin = [this] {
    std::lock_guard lock(m);
    ++logins;
    return LoginResult{{"u@x", "p"}, std::nullopt, "300"};  // no answer from the service
  };
  double clicked_at = -1;
  int logins_at_click = 0;
  clk.hook = [&](const Pause& p) {
    // A driver that keeps signing in after the click would never end: stop it, and fail.
    if (logins > 20) throw ExitProcess{99};
    // The third 30 s retry pause: click "Exit" from the tray.
    if (p.kind == Pause::Wait && p.seconds == 30 && clicked_at < 0 && logins == 3) {
      clicked_at = clk.elapsed();
      logins_at_click = logins;
      try {
        driver->on_clicked("Exit");
      } catch (const ExitProcess&) {
        // the test's exit hook, on this thread
      }
    }
  };
  run();
  ASSERT_GE(clicked_at, 0);
  EXPECT_EQ(exit_status, std::optional<int>(0));
  EXPECT_TRUE(has(notes(), "Exit app."));
  EXPECT_FALSE(has(notes(), "Last iteration not finished yet! The app will closed immediately afterwards."));
  EXPECT_TRUE(icon.stopped);
  EXPECT_EQ(logins, logins_at_click) << "no sign-in after the click";
  EXPECT_EQ(iterations, 0);
  // From the click to the exit: the toast's 3 s; the retry pause it fell into was woken.
  EXPECT_LE(clk.elapsed() - clicked_at, 3.0);
  EXPECT_TRUE(pauses().back().woken || pauses().back().seconds == 3);
}

TEST_F(Driver, MissingSettingsWarnAndClearRunning) {
  config = Config{};  // interval marker -1
  login_script = {LoginResult{{"", ""}, std::string(), "0"}, good_login()};
  bool running_after_warning = true;
  clk.hook = [&](const Pause& p) {
    if (p.kind == Pause::Wait && p.seconds == 30) running_after_warning = driver->running.is_set();
  };
  run();
  EXPECT_FALSE(running_after_warning);
  EXPECT_EQ(count(lines(), "WARNING - Login configuration is wrong. Set correct username and password."), 2);
}

TEST_F(Driver, FaultOfTheLoginStepPausesBeforeTheNextTry) {
  int calls = 0;
  driver->hooks().getLogin = [&]() -> LoginResult {
    if (++calls == 1) throw std::runtime_error("config.txt: permission denied");
    return good_login();
  };
  run();
  EXPECT_TRUE(has(lines(), "ERROR - config.txt: permission denied"));
  auto p = pauses();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p[0].seconds, kLoginFaultPause);
}

TEST_F(Driver, UnreadableSettingsCountAsNoSettings) {
  driver->hooks().getConfig = []() -> Config {
    throw std::system_error(EACCES, std::generic_category(), "cannot open '/w/config.txt'");
  };
  login_script = {good_login()};
  EXPECT_EQ(driver->getUsername(), "username not configured");
  run();
  EXPECT_TRUE(has(lines(), "ERROR - config.txt cannot be read, going on as without settings: cannot open "
                           "'/w/config.txt': Permission denied"));
  EXPECT_TRUE(has(lines(), "WARNING - Login configuration is wrong. Set correct username and password."));
  EXPECT_EQ(iterations, 1);
}

TEST_F(Driver, EarlyEndsBackOffUntilAnIterationReachesItsEnd) {
  iteration_script = {end_early, end_early, end_early, reach_end, end_early};
  run();
  std::vector<std::string> seen;
  for (auto& p : pauses()) seen.push_back((p.kind == Pause::Wait ? "wait " : "sleep ") + std::to_string(int(p.seconds)));
  std::vector<std::string> want{"wait 1", "wait 2", "wait 4", "wait 300", "sleep 1", "wait 1", "wait 2"};
  EXPECT_EQ(seen, want);
}

TEST_F(Driver, BackOffIsCappedAndSyncNowCutsItShort) {
  for (int i = 0; i < 12; ++i) iteration_script.push_back(end_early);
  std::vector<double> waits;
  clk.hook = [&](const Pause& p) {
    if (p.kind != Pause::Wait) return;
    waits.push_back(p.seconds);
    if (waits.size() == 12) driver->on_clicked("Sync now");  // sleeping: wakes the pause
  };
  run();
  ASSERT_GE(waits.size(), 12u);
  // 1, 2, 4, 8, 16, then 30 s: a pass that failed on a busy service comes again within about
  // 30 s of its return, however long the storm lasted.
  EXPECT_EQ(kEarlyEndBackoffMax, 30);
  EXPECT_EQ(waits[4], 16);
  EXPECT_EQ(waits[5], kEarlyEndBackoffMax);
  EXPECT_EQ(waits[11], kEarlyEndBackoffMax);
  EXPECT_TRUE(pauses()[11].woken);
  EXPECT_TRUE(has(lines(), "INFO - Sync started manually..."));
}

// A Retry-After that a call of the pass met lengthens the next pause (never beyond what was
// recorded, which the HTTP layer caps); the back-off goes on from where it was.
TEST_F(Driver, RetryAfterOfThePassLengthensOnlyTheNextPause) {
  auto busy_for = [](double seconds) {
    return [seconds](zarvo::Driver& d, Pass&) {
      d.settings().service_busy->until(d.settings().clock->now() +
                                       std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
      return PassOutcome::Failed;
    };
  };
  iteration_script = {end_early, busy_for(75), end_early, busy_for(0.5)};
  run();
  std::vector<std::string> seen;
  for (auto& p : pauses()) seen.push_back((p.kind == Pause::Wait ? "wait " : "sleep ") + std::to_string(int(p.seconds)));
  std::vector<std::string> want{"wait 1", "wait 75", "wait 4", "wait 8", "wait 16"};
  EXPECT_EQ(seen, want);
}

// A call of the pass that waits out a Retry-After (on the settings' wake event) ends its wait
// at "Sync now" or "Exit" from the tray, though the pass is busy; the event is not left set.
TEST_F(Driver, SyncNowOrExitWhileBusyEndsARetryAfterWait) {
  for (const std::string label : {"Sync now", "Exit"}) {
    SCOPED_TRACE(label);
    make_driver();
    std::optional<bool> woken;
    iteration_script = {[&](zarvo::Driver& d, Pass&) {
      woken = d.settings().clock->wait(*d.settings().wake, 20);
      return PassOutcome::EndedEarly;
    }};
    clk.hook = [&](const Pause& p) {
      if (p.kind == Pause::Wait && p.seconds == 20) driver->on_clicked(label);
    };
    run();
    clk.hook = nullptr;
    EXPECT_EQ(woken, std::optional<bool>(true));
    if (label == "Sync now") {
      EXPECT_FALSE(driver->sync_time.is_set());
      EXPECT_EQ(iterations, 2);  // the next pass came right after that one
    } else {
      EXPECT_EQ(exit_status, std::optional<int>(0));
    }
    iterations = 0;
  }
}

// One wait per failed sign-in, and the line keeps its fixed start and says what happened.
TEST_F(Driver, FailedSignInWaitsOnceAndSaysWhy) {
  const std::string fixed = "ERROR - Login failed! Network permanent error or bad credentials. Sleep for 30 sec.";
  struct Case {
    std::string failure;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"connection refused", fixed + " (connection refused)"},
      {"timed out", fixed + " (timed out)"},
      {"HTTP status 503", fixed + " (HTTP status 503)"},
      {"", fixed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    const int seen_before = count(lines(), c.line);
    LoginResult failed{{"u@x", "p"}, std::nullopt, "300"};
    failed.failure = c.failure;
    login_script = {failed, failed, good_login()};
    make_driver();
    clk.hook = nullptr;
    const auto before = pauses().size();
    run();
    auto p = pauses();
    ASSERT_GE(p.size(), before + 2);
    // Two failed cycles: two 30 s waits, nothing between them; then the pass.
    EXPECT_EQ(p[before].seconds, kLoginRetryPause);
    EXPECT_EQ(p[before + 1].seconds, kLoginRetryPause);
    EXPECT_EQ(count(lines(), c.line) - seen_before, 2);
  }
}

TEST_F(Driver, FailureOfAnIterationIsLoggedAndTheLoopGoesOn) {
  iteration_script = {[](zarvo::Driver&, Pass&) -> PassOutcome { throw std::runtime_error("boom"); }};
  run();
  EXPECT_TRUE(has(lines(), "ERROR - boom"));
  EXPECT_EQ(iterations, 2);
}

TEST_F(Driver, UserNameStartingWithAtRunsNoIteration) {
  login_script = {LoginResult{{"@site.example", "pw"}, std::string("KEY"), "300"}};
  int passes = 0;
  clk.hook = [&](const Pause& p) {
    if (p.kind == Pause::Wait && ++passes == 2) stop_from_tray(*driver);
  };
  run();
  EXPECT_EQ(iterations, 1);  // only the second pass, with a good login
  EXPECT_TRUE(has(lines(), "ERROR - USERNAME or APIKEY Length 0"));
}

// ---------------------------------------------------------------------------
// The interval wait on its own.

TEST(FinishingSync, IntervalTexts) {
  struct Case {
    const char* text;
    double wait;  // -1: no wait
    bool fails;
  };
  const Case cases[] = {
      {"300", 300, false}, {" 42\r\n", 42, false}, {"+5", 5, false}, {"0", -1, false},
      {"-7", -1, false},   {"abc", -1, true},      {"", -1, true},    {"1.5", -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    FakeClock clk;
    zarvo::Driver driver(on_clock(clk));
    driver.is_running = true;
    if (c.fails) {
      EXPECT_THROW(driver.finishing_sync(c.text), std::invalid_argument);
      continue;
    }
    driver.finishing_sync(c.text);
    auto ps = clk.pauses();
    if (c.wait < 0) {
      EXPECT_TRUE(ps.empty());
    } else {
      ASSERT_EQ(ps.size(), 1u);
      EXPECT_EQ(ps[0].seconds, c.wait);
    }
    EXPECT_TRUE(driver.sleeping);
  }
}

// ---------------------------------------------------------------------------
// The click handler, row by row.

TEST(OnClicked, Rows) {
  struct Case {
    const char* label;
    bool running, condition, sleeping;
    bool exits;
    bool exit_pending;
    const char* notification;  // first notification, "" for none
    bool starts_driver;
  };
  const Case cases[] = {
      {"Exit", true, false, false, false, true, "Last iteration not finished yet! The app will closed immediately afterwards.", false},
      {"Exit", false, true, false, false, true, "Last iteration not finished yet! The app will closed immediately afterwards.", false},
      {"Exit", true, false, true, true, false, "Exit app.", false},
      {"Exit", false, false, false, true, false, "Exit app.", false},
      {"Sync now", false, true, false, false, false, "Wait until the iteration is over!", false},
      {"Sync now", false, false, false, false, false, "", true},
      {"Sync now", false, true, true, false, false, "", true},
      {"Sync now", true, false, false, false, false, kToastPassWanted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " running=" + std::to_string(c.running) + " condition=" +
                 std::to_string(c.condition) + " sleeping=" + std::to_string(c.sleeping));
    LogCapture log;
    FakeClock clk;
    RecordingIcon icon;
    zarvo::Driver driver(on_clock(clk));
    driver.icon = &icon;
    std::optional<int> status;
    int iterations = 0;
    driver.hooks().getConfig = [] { return Config{"u", "p", std::string("1")}; };
    driver.hooks().getLogin = [] { return good_login(); };
    driver.hooks().syncInfrakit = [&](Pass&) {
      ++iterations;
      driver.condition.set();  // the started loop stops after one pass
      return PassOutcome::EndedEarly;
    };
    driver.hooks().exit_process = [&](int s) {
      status = s;
      throw ExitProcess{s};
    };
    if (c.running) driver.running.set();
    if (c.condition) driver.condition.set();
    driver.sleeping = c.sleeping;
    driver.is_running = c.running;
    const auto wake = driver.sync_time.generation();

    if (c.exits) {
      EXPECT_THROW(driver.on_clicked(c.label), ExitProcess);
    } else {
      driver.on_clicked(c.label);
    }
    driver.join();

    EXPECT_EQ(status.has_value(), c.exits);
    EXPECT_EQ(icon.stopped, c.exits);
    EXPECT_EQ(driver.exit_clicked, c.exit_pending);
    auto n = log.notifications();
    if (*c.notification) {
      ASSERT_FALSE(n.empty());
      EXPECT_EQ(n[0], c.notification);
    } else if (!c.starts_driver) {
      EXPECT_TRUE(n.empty());
    }
    EXPECT_EQ(iterations, c.starts_driver ? 1 : 0);
    if (c.starts_driver || c.exits) {
      EXPECT_NE(driver.sync_time.generation(), wake);
    }
    if (std::string(c.label) == "Sync now" && c.running && !c.sleeping) {
      // The loop goes on.
      EXPECT_TRUE(driver.running.is_set());
      EXPECT_FALSE(driver.condition.is_set());
      EXPECT_TRUE(driver.is_running);
    }
  }
}

TEST(Menu, UserEntryWithoutSettings) {
  LogCapture log;
  zarvo::Driver driver{Settings{}};
  driver.hooks().getConfig = [] { return Config{}; };
  auto menu = driver.create_dynamic_menu();
  EXPECT_EQ(menu[1].label, "User: username not configured");
}

}  // namespace
}  // namespace zarvo
