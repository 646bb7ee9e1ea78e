// The visible sync state: which change of condition gives which toast, what the tool tip says,
// and how the reports of a pass move the state.
#include <gtest/gtest.h>

#include <ctime>

#include "driver/driver.h"
#include "driver/sync_status.h"
#include "support/log_capture.h"
#include "log/logger.h"

namespace zarvo {
namespace {

using C = SyncCondition;

TEST(StatusToasts, OnlyChangesOfConditionGiveOne) {
  struct Case {
    C before, after;
    const char* toast;  // nullptr: none
  };
  const Case cases[] = {
      {C::Ok, C::Ok, nullptr},
      {C::Ok, C::Unreachable, kToastUnreachable},
      {C::Unreachable, C::Unreachable, nullptr},  // the retry every 30 s
      {C::Unreachable, C::Ok, kToastReachable},
      {C::Ok, C::SignInRefused, kToastSignInRefused},
      {C::SignInRefused, C::SignInRefused, nullptr},
      {C::Unreachable, C::SignInRefused, kToastSignInRefused},
      {C::SignInRefused, C::Ok, nullptr},  // "Sync started." or the next pass tells
      {C::Ok, C::Stopped, kToastStopped},
      {C::Stopped, C::Stopped, nullptr},
      {C::Stopped, C::Ok, nullptr},
      {C::Unreachable, C::Stopped, kToastStopped},
      {C::Ok, C::NotConfigured, kToastNotConfigured},
      {C::NotConfigured, C::NotConfigured, nullptr},  // the check every 30 s
      {C::NotConfigured, C::Ok, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.before)) + " -> " + std::to_string(int(c.after)));
    const auto toast = condition_toast(c.before, c.after);
    if (c.toast) {
      ASSERT_TRUE(toast.has_value());
      EXPECT_EQ(*toast, c.toast);
    } else {
      EXPECT_FALSE(toast.has_value()) << *toast;
    }
  }
}

std::chrono::system_clock::time_point local(int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 21;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(StatusTooltip, NamesStateLastAndNextPassAndTheLastError) {
  StatusSnapshot s;
  s.state = SyncState::Idle;
  s.last_pass = local(5, 30, 12);
  s.next_pass = local(5, 40, 12);
  EXPECT_EQ(status_tooltip("Vuzire", s),
            "Vuzire\nState: idle\nLoop: running (Sync now: a pass now)\nLast pass: 2026-12-21 05:30:12\n"
            "Next pass: 2026-12-21 05:40:12\nLast error: none");

  // An error text from outside stays on one line and short.
  s.state = SyncState::Failing;
  s.next_pass.reset();
  s.last_error = "error main thread: bad name\nforged line" + std::string(300, 'x');
  const std::string tip = status_tooltip("Vuzire", s);
  EXPECT_NE(tip.find("State: failing\n"), std::string::npos);
  EXPECT_NE(tip.find("Next pass: after the retry pause\n"), std::string::npos);
  const std::string error_line = tip.substr(tip.find("Last error: "));
  EXPECT_EQ(error_line.find('\n'), std::string::npos);
  EXPECT_NE(error_line.find("bad name\\nforged line"), std::string::npos);
  EXPECT_LE(error_line.size(), 120u);
  s.state = SyncState::Idle;  // the last pass of a stopping loop
  EXPECT_NE(status_tooltip("Vuzire", s).find("Next pass: none (the loop stops after this pass)"), std::string::npos);

  s.state = SyncState::Stopped;
  EXPECT_NE(status_tooltip("Vuzire", s).find("Next pass: none (stopped)"), std::string::npos);
  StatusSnapshot fresh;
  EXPECT_NE(status_tooltip("Vuzire", fresh).find("State: syncing\nLoop: running (Sync now: one more pass after this)\n"
                                                 "Last pass: none yet\nNext pass: running now"),
            std::string::npos);
}

// What a click on "Sync now" does is told in every state, and missing settings point to the form.
TEST(StatusTooltip, SaysWhetherTheLoopRunsAndWhatSyncNowDoes) {
  struct Case {
    SyncState state;
    C condition;
    const char* loop;
    const char* next;
  };
  const Case cases[] = {
      {SyncState::Syncing, C::Ok, "Loop: running (Sync now: one more pass after this)", "running now"},
      {SyncState::Failing, C::Unreachable, "Loop: running (Sync now: a pass now)", "after the retry pause"},
      {SyncState::Stopped, C::Stopped, "Loop: stopped (Sync now starts it)", "none (stopped)"},
      {SyncState::Idle, C::NotConfigured, "Loop: running (Sync now: a pass now)",
       "once the settings are saved (Config)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loop);
    StatusSnapshot s;
    s.state = c.state;
    s.condition = c.condition;
    EXPECT_EQ(loop_line(s), c.loop);
    const std::string tip = status_tooltip("Vuzire", s);
    EXPECT_NE(tip.find(std::string("\n") + c.loop + "\n"), std::string::npos) << tip;
    EXPECT_NE(tip.find(std::string("\nNext pass: ") + c.next + "\n"), std::string::npos) << tip;
  }
}

// A refusal empties the settings, so the next sign-in finds none: the refusal stays what the
// user sees, without a second toast. Missing settings on a fresh start say nothing of a failed login.
TEST(SyncStatusReports, MissingSettingsAfterARefusalKeepTheRefusal) {
  test::LogCapture log;
  Driver driver{Settings{}};
  SyncStatus& st = driver.status();
  st.not_configured();
  EXPECT_EQ(st.snapshot().condition, C::NotConfigured);
  EXPECT_NE(st.snapshot().state, SyncState::Failing);
  EXPECT_EQ(st.snapshot().last_error, "");
  st.signin_refused();
  st.not_configured();
  EXPECT_EQ(st.snapshot().condition, C::SignInRefused);
  EXPECT_EQ(st.snapshot().last_error, kToastSignInRefused);
  EXPECT_EQ(log.notifications(), (std::vector<std::string>{kToastNotConfigured, kToastSignInRefused}));
}

// The reports of one driver run, straight into the driver's status object (which the log's
// problem lines reach): the state, the times and the last error as the tray shows them.
TEST(SyncStatusReports, MoveTheStateAndKeepTheTimesAndTheLastError) {
  test::LogCapture log;  // empties the log and notification channels
  Driver driver{Settings{}};
  SyncStatus& st = driver.status();
  const auto t0 = local(6, 0, 0);
  st.set_now([&] { return t0; });

  st.signed_in();
  EXPECT_EQ(st.snapshot().state, SyncState::Syncing);
  st.pass_completed(600);
  StatusSnapshot s = st.snapshot();
  EXPECT_EQ(s.state, SyncState::Idle);
  EXPECT_EQ(s.last_pass, t0);
  EXPECT_EQ(s.next_pass, t0 + std::chrono::seconds(600));
  EXPECT_EQ(s.last_error, "");

  // An ERROR line of the next pass becomes the last error and the reason of the early end.
  st.signed_in();
  log_window(Level::Error, "error main thread: connection refused");
  st.pass_ended_early();
  s = st.snapshot();
  EXPECT_EQ(s.state, SyncState::Failing);
  EXPECT_EQ(s.last_error, "error main thread: connection refused");
  EXPECT_EQ(s.last_pass, t0) << "the last completed pass stays";
  EXPECT_FALSE(s.next_pass.has_value());

  // An early end without a line of its own does not take an older pass's error as its reason.
  st.signed_in();
  st.pass_ended_early();
  EXPECT_EQ(st.snapshot().last_error, "the pass ended early (see the log)");
  // A warning says why a pass ended early (no active project), but is no error of its own.
  st.signed_in();
  log_window(Level::Warning, "Project not found or inactive");
  EXPECT_EQ(st.snapshot().last_error, "the pass ended early (see the log)");
  st.pass_ended_early();
  EXPECT_EQ(st.snapshot().last_error, "Project not found or inactive");

  // A report that changes nothing is no change (no listener call, no toast).
  int calls = 0;
  st.set_listener([&](const StatusSnapshot&) { ++calls; });
  st.service_unreachable();
  st.service_unreachable();
  st.service_unreachable();
  st.set_listener(nullptr);
  EXPECT_EQ(calls, 1);
  const auto n = log.notifications();
  EXPECT_EQ(std::count(n.begin(), n.end(), kToastUnreachable), 1);
}

}  // namespace
}  // namespace zarvo
