// What the agent shows of its sync: the state (idle, syncing, stopped, failing), the last
// completed pass, the next one and the last error.
//
// The driver object owns the SyncStatus and reports into it from its thread; the logger's
// problem listener notes every WARNING and ERROR line; the tray reads snapshots and is told of every change through a
// listener. A change of the sync's condition (the service unreachable, reachable again, the
// sign-in refused, the loop stopped) puts one toast on the notification channel; repeating
// the same report (a sign-in refused every 30 s) puts none.
//
// The decisions (which toast a change gives, what the tool tip says) are pure functions over
// StatusSnapshot, tested as tables.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "log/logger.h"

namespace zarvo {

enum class SyncState { Idle, Syncing, Stopped, Failing };

// "idle", "syncing", "stopped", "failing": also the suffix of the state's icon names.
const char* state_name(SyncState state);

// Why the sync is (not) getting on, as far as the toasts care.
enum class SyncCondition {
  Ok,             // signed in
  Unreachable,    // the sign-in got no answer from the service
  SignInRefused,  // the service refused the user name or the password
  NotConfigured,  // no user name or password is configured: nothing was sent
  Stopped,        // the loop ended
};

struct StatusSnapshot {
  using time_point = std::chrono::system_clock::time_point;
  SyncState state = SyncState::Syncing;  // the driver starts at once
  SyncCondition condition = SyncCondition::Ok;
  std::optional<time_point> last_pass;  // end of the last pass that reached its end step
  std::optional<time_point> next_pass;  // when the interval wait ends; none when no pass follows
  std::string last_error;               // the last ERROR line, or why the state is failing
  unsigned long version = 0;            // counts changes
};

// Toast texts of the changes of condition.
inline constexpr const char* kToastUnreachable = "Cloud service not reachable. The agent keeps trying.";
inline constexpr const char* kToastReachable = "Cloud service reachable again.";
inline constexpr const char* kToastSignInRefused = "Login failed: the service refused the user name or password.";
inline constexpr const char* kToastNotConfigured =
    "Not signed in: enter user name, password and sync time under 'Config' and save them.";
inline constexpr const char* kToastStopped = "Synchronisation stopped. Click 'Sync now' to start it again.";

// The toast for a change of condition from `before` to `after`, or nothing.
std::optional<std::string> condition_toast(SyncCondition before, SyncCondition after);

// The tray icon's tool tip: `name`, then one line each for the state, the loop (running or
// stopped, and what "Sync now" does now), the last pass, the next pass and the last error
// (times as local "YYYY-MM-DD HH:MM:SS").
std::string status_tooltip(const std::string& name, const StatusSnapshot& s);
// The loop's line of the tool tip and the window: "Loop: running (...)" or "Loop: stopped (...)".
std::string loop_line(const StatusSnapshot& s);

class SyncStatus {
 public:
  using time_point = StatusSnapshot::time_point;
  using Listener = std::function<void(const StatusSnapshot&)>;

  // The sign-in of a pass succeeded; the iteration runs.
  void signed_in();
  // The pass reached its end step; the next one starts after `interval_seconds`, or none
  // follows (the loop stops after this pass) when nothing is given.
  void pass_completed(std::optional<long> interval_seconds);
  // The pass ended before its end step (a failure, or no active project).
  void pass_ended_early();
  // The sign-in got no key back: the service could not be reached (or answered with a failure).
  void service_unreachable();
  // The service refused the user name or the password.
  void signin_refused();
  // No user name or password is configured (nothing was sent). Right after a refusal (which
  // empties the settings) the refusal stays what is shown.
  void not_configured();
  // The loop ended after a stop request.
  void stopped();
  // A line at `level`: WARNING and above become the reason of an early end of this pass,
  // ERROR and above also the last error.
  void note_problem(Level level, const std::string& text);

  StatusSnapshot snapshot() const;
  // Called after every change, on the reporting thread, outside the lock. One listener.
  void set_listener(Listener listener);

  // For tests: the clock and a fresh start.
  void set_now(std::function<time_point()> now);
  void reset();

 private:
  void change(const std::function<void(StatusSnapshot&)>& edit);

  mutable std::mutex mutex_;
  StatusSnapshot s_;
  std::string error_in_pass_;  // the last WARNING or ERROR line since the pass's sign-in
  Listener listener_;
  std::function<time_point()> now_;
};

}  // namespace zarvo
