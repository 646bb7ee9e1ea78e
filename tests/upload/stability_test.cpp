// A file that keeps changing, on the fake clock: its stability check handed to the background,
// the outcome later passes see, and the snapshot that goes up in its place.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "client/stability.h"
#include "client/upload.h"
#include "platform/temp_name.h"
#include "support/fake_clock.h"
#include "support/fault_env.h"
#include "support/log_capture.h"
#include "upload_fixture.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using test::Pause;

struct BusyFile : ::testing::Test {
  test::LogCapture log;
  test::FakeClock clk;
  test::TempDir dir;    // the data root's stand-in
  test::TempDir work;   // the working folder, where snapshots go
  fs::path file = dir.path() / "PointsAndLines.xml";
  std::mutex mutex;
  int version = 0;
  std::unique_ptr<StabilityWatch> watch = std::make_unique<StabilityWatch>();  // last: gone before the clock

  BusyFile() { rewrite(); }
  ~BusyFile() override { watch.reset(); }

  static std::string bytes_of(int v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "<PointsAndLines/><!-- version %06d -->\n", v);
    return buf;
  }
  // The next version, written in place as the machine software does: same size, a time of its own.
  void rewrite() {
    std::lock_guard lock(mutex);
    ++version;
    {
      std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
      if (!out) out.open(file, std::ios::out | std::ios::binary);
      out << bytes_of(version);
    }
    test::set_mtime(file, 1700000000 + version);
  }
  // The file is rewritten during the first `n` pauses of any thread.
  void changing_during_first(int n) {
    clk.hook = [this, n, seen = 0](const Pause&) mutable {
      if (seen++ < n) rewrite();
    };
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> lines_with(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : log.lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
    return out;
  }
};

// The first check runs in the upload that asks (one wait of 1 s, as for any file); the other
// four go on in the background, so the upload is never held longer than a still file holds it.
TEST_F(BusyFile, TheCheckOfAChangingFileGoesOnInTheBackground) {
  const struct {
    const char* name;
    int changes;  // the file changes during this many waits
    StabilityWatch::Outcome outcome;
    std::vector<double> background;  // the waits after the first, in the background
    bool failed;                     // the next pass uploads a snapshot
  } cases[] = {
      {"still", 0, StabilityWatch::Outcome::Settled, {}, false},
      {"settles during the third wait", 2, StabilityWatch::Outcome::StillChanging, {2, 4}, false},
      {"never still", 100, StabilityWatch::Outcome::StillChanging, {2, 4, 8, 10}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    watch = std::make_unique<StabilityWatch>();
    clk.hook = nullptr;
    const std::size_t pauses_before = clk.pauses().size();
    const std::size_t lines_before = log.lines().size();
    changing_during_first(c.changes);

    EXPECT_EQ(watch->check(file, clk), c.outcome);
    // The caller paused once, 1 s.
    std::vector<Pause> pauses = clk.pauses();
    ASSERT_GT(pauses.size(), pauses_before);
    EXPECT_EQ(pauses[pauses_before].kind, Pause::Sleep);
    EXPECT_EQ(pauses[pauses_before].seconds, 1);

    watch->wait_idle();
    EXPECT_FALSE(watch->checking(file));
    pauses = clk.pauses();
    std::vector<double> waits;
    for (std::size_t i = pauses_before + 1; i < pauses.size(); ++i) {
      EXPECT_EQ(pauses[i].kind, Pause::Wait);
      waits.push_back(pauses[i].seconds);
    }
    EXPECT_EQ(waits, c.background);

    std::vector<std::string> lines = log.lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lines_before));
    const auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
    const std::string shown = file.string();
    EXPECT_EQ(count("INFO - File " + shown + " is still changing: it is tried again at the next pass."),
              c.outcome == StabilityWatch::Outcome::StillChanging ? 1 : 0);
    EXPECT_EQ(count("ERROR - File " + shown + " is not stabil after 5 attempts."), c.failed ? 1 : 0);
    EXPECT_EQ(count("ERROR - The file is being edited by another process - uploading has stopped! It is tried again "
                    "at the next pass."),
              c.failed ? 1 : 0);
    EXPECT_EQ(count("WARNING - File " + shown + " has changed in meantime 5."), c.failed ? 1 : 0);
    EXPECT_EQ(count("INFO - File " + shown + " stabil."), c.failed ? 0 : 1);

    EXPECT_EQ(watch->take_failed(file), c.failed);
    EXPECT_FALSE(watch->take_failed(file)) << "a failure is taken once";
    // Whatever the last check said, a still file is settled at its next check.
    clk.hook = nullptr;
    EXPECT_EQ(watch->check(file, clk), StabilityWatch::Outcome::Settled);
  }
}

// While the background check of a file runs, later passes skip the file without a wait.
TEST_F(BusyFile, AFileWhoseCheckStillRunsIsSkippedAtOnce) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  clk.hook = [&](const Pause& p) {
    rewrite();
    if (p.kind != Pause::Wait) return;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  };
  ASSERT_EQ(watch->check(file, clk), StabilityWatch::Outcome::StillChanging);
  EXPECT_TRUE(watch->checking(file));
  const std::size_t pauses = clk.pauses().size();

  EXPECT_EQ(watch->check(file, clk), StabilityWatch::Outcome::StillChanging);
  EXPECT_EQ(clk.pauses().size(), pauses) << "no wait for a file already being checked";
  EXPECT_FALSE(watch->take_failed(file));
  EXPECT_EQ(lines_with("INFO - File " + file.string() + " is still changing").size(), 2u);

  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  watch->wait_idle();
  EXPECT_TRUE(watch->take_failed(file));
}

// A failed check sends the file up as a snapshot in one of the two passes after it (or in its
// own); after that it is forgotten, and the file is checked afresh.
TEST_F(BusyFile, AFailureIsForgottenTwoPassesLater) {
  for (int passes = 0; passes <= 4; ++passes) {
    SCOPED_TRACE(std::to_string(passes) + " new passes");
    watch = std::make_unique<StabilityWatch>();
    watch->new_pass();
    changing_during_first(100);
    ASSERT_EQ(watch->check(file, clk), StabilityWatch::Outcome::StillChanging);
    watch->wait_idle();
    for (int i = 0; i < passes; ++i) watch->new_pass();
    EXPECT_EQ(watch->take_failed(file), passes <= 2);
  }
}

// The snapshot: the file unchanged over a quiet wait and over the copy, else tried again.
TEST_F(BusyFile, ASnapshotIsACopyOfOneWholeVersion) {
  const struct {
    const char* name;
    int changes;  // the file changes during this many quiet waits
    bool taken;
  } cases[] = {
      {"still", 0, true},
      {"changing during two quiet waits", 2, true},
      {"changing during every quiet wait", kSnapshotTries, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t sleeps = clk.sleeps().size();
    const std::size_t warnings = lines_with("WARNING").size();
    changing_during_first(c.changes);

    std::optional<Snapshot> snap = take_snapshot(file, work.path(), clk);

    EXPECT_EQ(clk.sleeps().size() - sleeps, static_cast<std::size_t>(c.taken ? c.changes + 1 : kSnapshotTries));
    ASSERT_EQ(snap.has_value(), c.taken);
    if (!c.taken) {
      EXPECT_EQ(lines_with("WARNING").size() - warnings, 1u);
      EXPECT_EQ(lines_with("WARNING").back(),
                "WARNING - File " + file.string() + " did not stay unchanged for a copy: it is tried again at the next pass.");
      EXPECT_TRUE(entries(work.path()).empty());
      continue;
    }
    EXPECT_EQ(read(snap->path()), bytes_of(version));
    EXPECT_EQ(snap->state(), file_state(file));
    EXPECT_EQ(snap->state().seconds(), 1700000000 + version);
    EXPECT_EQ(snap->path().parent_path(), work.path());
    EXPECT_TRUE(is_agent_temp_name(snap->path().filename().string()));
    EXPECT_TRUE(log.contains("INFO - File " + file.string() + " keeps changing: a copy taken while it was unchanged goes up (" +
                             std::to_string(bytes_of(version).size()) + " bytes)."));
    snap.reset();
    EXPECT_TRUE(entries(work.path()).empty()) << "the copy is removed with the snapshot";
  }
}

// A write that falls between the quiet wait and the end of the copy (here: once the file is
// open for the copy) throws that copy away; the next try copies the new version whole.
TEST_F(BusyFile, AWriteDuringTheCopyThrowsTheCopyAway) {
  test::FaultEnv env;
  env.before(test::FaultEnv::Op::Create, [this] { rewrite(); });
  const std::string first = bytes_of(version);

  std::optional<Snapshot> snap = take_snapshot(file, work.path(), clk, env);

  ASSERT_TRUE(snap);
  EXPECT_EQ(env.calls(test::FaultEnv::Op::Create), 2);
  EXPECT_EQ(version, 2);
  EXPECT_EQ(read(snap->path()), bytes_of(2));
  EXPECT_NE(read(snap->path()), first);
  EXPECT_EQ(snap->state(), file_state(file));
  EXPECT_EQ(entries(work.path()), std::vector<fs::path>{snap->path()}) << "the first copy is gone";
}

TEST_F(BusyFile, ACopyThatCannotBeMadeLeavesNothingBehind) {
  test::FaultEnv env;
  env.fail(test::FaultEnv::Op::Append, std::errc::no_space_on_device);

  EXPECT_FALSE(take_snapshot(file, work.path(), clk, env));

  EXPECT_EQ(lines_with("WARNING").size(), 1u);
  EXPECT_EQ(lines_with("WARNING").back().rfind("WARNING - No copy of " + file.string() + " could be taken (", 0), 0u);
  EXPECT_TRUE(entries(work.path()).empty());
}

}  // namespace
}  // namespace zarvo
