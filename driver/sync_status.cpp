/*
 * Keeps the sync state shown to the user and turns it into toasts and tool tip text. Each report
 * of the driver passes a small edit to change(), which applies it under the mutex, ignores it when
 * nothing differs, and otherwise informs the user and the listener after unlocking. A pass begins
 * with signed_in() and ends with pass_completed() or pass_ended_early(). Problems noted in between
 * supply the reason for an early end.
 */
#include "driver/sync_status.h"

#include <ctime>


namespace zarvo {

const char* state_name(SyncState state) {
  switch (state) {
    case SyncState::Idle: return "idle";
    case SyncState::Syncing: return "syncing";
    case SyncState::Stopped: return "stopped";
    case SyncState::Failing: return "failing";
  }
  return "idle";
}

// Only a change of condition can give a toast, so an outage that fails a sign-in every 30 s is
// announced once. Unreachable to Ok announces the return, while NotConfigured to Ok stays silent.
std::optional<std::string> condition_toast(SyncCondition before, SyncCondition after) {
  if (before == after) return std::nullopt;
  switch (after) {
    case SyncCondition::Unreachable: return std::string(kToastUnreachable);
    case SyncCondition::SignInRefused: return std::string(kToastSignInRefused);
    case SyncCondition::NotConfigured: return std::string(kToastNotConfigured);
    case SyncCondition::Stopped: return std::string(kToastStopped);
    case SyncCondition::Ok:
      // A new start after a stop or a refused sign-in has its own toasts ("Sync started.").
      if (before == SyncCondition::Unreachable) return std::string(kToastReachable);
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {

std::string local_time(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Fills the local tm instead of a buffer shared by the whole process, so threads can format
  // times at once. The result has 19 characters and fits buf.
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A tool tip shows a few lines; an error text from outside may be long or hold line breaks.
std::string one_short_line(const std::string& text) {
  constexpr std::size_t kMax = 100;
  std::string out = printable(text);
  // A text of 150 bytes keeps its first 97 and gets three dots, 100 in all. The cut comes after
  // printable(), so the limit holds for the text as shown.
  if (out.size() > kMax) out = out.substr(0, kMax - 3) + "...";
  return out;
}

}  // namespace

std::string loop_line(const StatusSnapshot& s) {
  if (s.state == SyncState::Stopped) return "Loop: stopped (Sync now starts it)";
  if (s.state == SyncState::Syncing) return "Loop: running (Sync now: one more pass after this)";
  return "Loop: running (Sync now: a pass now)";
}

std::string status_tooltip(const std::string& name, const StatusSnapshot& s) {
  std::string tip = name + "\n";
  tip += std::string("State: ") + state_name(s.state) + "\n";
  tip += loop_line(s) + "\n";
  tip += "Last pass: " + (s.last_pass ? local_time(*s.last_pass) : std::string("none yet")) + "\n";
  tip += "Next pass: ";
  // The order of these tests matters. NotConfigured also has the state Idle and no next pass, so
  // testing Idle first would claim that the loop stops. Failing clears next_pass and ends at the
  // last branch.
  if (s.state == SyncState::Stopped) tip += "none (stopped)";
  else if (s.condition == SyncCondition::NotConfigured) tip += "once the settings are saved (Config)";
  else if (s.state == SyncState::Syncing) tip += "running now";
  else if (s.next_pass) tip += local_time(*s.next_pass);
  else if (s.state == SyncState::Idle) tip += "none (the loop stops after this pass)";
  else tip += "after the retry pause";
  tip += "\nLast error: " + (s.last_error.empty() ? std::string("none") : one_short_line(s.last_error));
  return tip;
}

// The edit runs with mutex_ held and should touch nothing but the snapshot. Callers leave their
// own locked block before calling, since the lock is taken again here.
void SyncStatus::change(const std::function<void(StatusSnapshot&)>& edit) {
  std::optional<std::string> toast;
  StatusSnapshot after;
  Listener listener;
  {
    std::lock_guard lock(mutex_);
    const StatusSnapshot before = s_;
    edit(s_);
    // The version is left out of the comparison because it counts the changes found here.
    const bool same = s_.state == before.state && s_.condition == before.condition &&
                      s_.last_pass == before.last_pass && s_.next_pass == before.next_pass &&
                      s_.last_error == before.last_error;
    if (same) return;
    ++s_.version;
    toast = condition_toast(before.condition, s_.condition);
    after = s_;
    listener = listener_;
  }
  // Both calls run unlocked on copies, so a listener may call snapshot() or set_listener().
  // Changes made by two threads can therefore arrive out of order; between resets the higher
  // version is the later one.
  if (toast) showNotification(*toast);
  if (listener) listener(after);
}

void SyncStatus::signed_in() {
  {
    std::lock_guard lock(mutex_);
    // Without this, a warning from an earlier pass could be given as the reason this one ended
    // early. The snapshot's last_error is kept, so the tool tip goes on naming it even after a
    // good pass.
    error_in_pass_.clear();
  }
  change([](StatusSnapshot& s) {
    s.state = SyncState::Syncing;
    s.condition = SyncCondition::Ok;
    s.next_pass.reset();
  });
}

void SyncStatus::pass_completed(std::optional<long> interval_seconds) {
  std::function<time_point()> clock;
  {
    std::lock_guard lock(mutex_);
    // The clock function is copied under the lock and called outside it; when none is set, the
    // system clock is used.
    clock = now_;
  }
  const time_point now = clock ? clock() : std::chrono::system_clock::now();
  change([&](StatusSnapshot& s) {
    s.state = SyncState::Idle;
    s.condition = SyncCondition::Ok;
    s.last_pass = now;
    // An interval of 300 puts the next pass 300 s from now, and 0 or a negative number puts it at
    // now. No value means that no further pass is planned.
    if (interval_seconds) s.next_pass = now + std::chrono::seconds(*interval_seconds > 0 ? *interval_seconds : 0);
    else s.next_pass.reset();
  });
}

void SyncStatus::pass_ended_early() {
  // The last warning or error of the pass says why (say "Project not found or inactive ...").
  std::string why;
  {
    std::lock_guard lock(mutex_);
    // A warning counts here too: after an error and then a warning, the warning is the reason
    // given. The condition is not touched, so an early end shows no toast of its own.
    why = error_in_pass_.empty() ? std::string("the pass ended early (see the log)") : error_in_pass_;
  }
  change([&](StatusSnapshot& s) {
    s.state = SyncState::Failing;
    s.next_pass.reset();
    s.last_error = why;
  });
}

void SyncStatus::service_unreachable() {
  change([](StatusSnapshot& s) {
    s.state = SyncState::Failing;
    s.condition = SyncCondition::Unreachable;
    s.next_pass.reset();
    // A text already recorded is kept, as it may say more than this general one.
    if (s.last_error.empty()) s.last_error = "the service cannot be reached";
  });
}

void SyncStatus::signin_refused() {
  change([](StatusSnapshot& s) {
    s.state = SyncState::Failing;
    s.condition = SyncCondition::SignInRefused;
    s.next_pass.reset();
    s.last_error = kToastSignInRefused;
  });
}

void SyncStatus::not_configured() {
  change([](StatusSnapshot& s) {
    // A refused sign-in stays visible when a later attempt finds no usable settings. The edit then
    // alters nothing, so change() shows no toast and calls no listener.
    if (s.condition == SyncCondition::SignInRefused) return;
    s.state = SyncState::Idle;
    s.condition = SyncCondition::NotConfigured;
    s.next_pass.reset();
  });
}

void SyncStatus::stopped() {
  change([](StatusSnapshot& s) {
    s.state = SyncState::Stopped;
    s.condition = SyncCondition::Stopped;
    s.next_pass.reset();
  });
}

void SyncStatus::note_problem(Level level, const std::string& text) {
  if (level < Level::Warning) return;
  {
    std::lock_guard lock(mutex_);
    // The latest text replaces the one before. A warning is held back until the pass ends early,
    // whereas an error also becomes last_error at once.
    error_in_pass_ = text;
  }
  if (level >= Level::Error) change([&](StatusSnapshot& s) { s.last_error = text; });
}

StatusSnapshot SyncStatus::snapshot() const {
  std::lock_guard lock(mutex_);
  return s_;
}

void SyncStatus::set_listener(Listener listener) {
  std::lock_guard lock(mutex_);
  // A change already under way may still call the previous listener after this returns, because
  // change() works on a copy.
  listener_ = std::move(listener);
}

void SyncStatus::set_now(std::function<time_point()> now) {
  std::lock_guard lock(mutex_);
  now_ = std::move(now);
}

void SyncStatus::reset() {
  std::lock_guard lock(mutex_);
  // This bypasses change(), so no toast appears and the listener, which stays registered, is not
  // called.
  s_ = StatusSnapshot{};
  error_in_pass_.clear();
  now_ = nullptr;
}

}  // namespace zarvo
