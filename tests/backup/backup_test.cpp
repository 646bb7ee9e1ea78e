// The backup area: what goes in, under which name, and what retention takes out again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "settings/running_time.h"
#include "support/fake_clock.h"
#include "support/fault_env.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "sync/backup.h"
#include "log/logger.h"
#include "platform/fs.h"
#include "platform/temp_name.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::slurp;
using test::spit;

const system_clock::time_point kNoon = sys_days{2026y / 12 / 21} + hours{12};
constexpr std::int64_t kHour = 3600;

BackupMoment at(system_clock::time_point wall, std::int64_t running = 0, std::uint64_t pass = 1) {
  return BackupMoment{wall, running, pass};
}

class BackupTest : public ::testing::Test {
 protected:
  int over_limit_warnings() {
    const auto lines = log.lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("WARNING - backup: the backup area ", 0) == 0 && l.find("is over its limit") != std::string::npos;
    }));
  }

  test::LogCapture log;
  test::TempDir dir;
  // Both paths are built from dir, and members are initialised in the order of their declaration,
  // so dir has to stay above them.
  fs::path project_dir = dir.path() / "data" / "current" / "Baustelle" / "Site A";
  fs::path root = dir.path() / "work" / "backup";
};

TEST_F(BackupTest, CopyKeepsTheFileInPlaceAndMoveTakesItAway) {
  spit(project_dir / "Trench" / "plan.xml", "v1");
  spit(project_dir / "Trench" / "old.txt", "gone");
  BackupArea area(root);

  const auto copy =
      area.keep(project_dir / "Trench" / "plan.xml", "Site A", project_dir, BackupArea::How::Copy, at(kNoon));
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, root / "Site A" / "Trench" / "plan.xml.20261221T120000Z");
  EXPECT_EQ(slurp(*copy), "v1");
  EXPECT_EQ(slurp(project_dir / "Trench" / "plan.xml"), "v1");

  const auto moved =
      area.keep(project_dir / "Trench" / "old.txt", "Site A", project_dir, BackupArea::How::Move, at(kNoon));
  ASSERT_TRUE(moved);
  EXPECT_EQ(slurp(*moved), "gone");
  EXPECT_FALSE(fs::exists(project_dir / "Trench" / "old.txt"));
  EXPECT_TRUE(log.contains("INFO - backup: kept " + (project_dir / "Trench" / "old.txt").string() + " as " +
                           moved->string()));

  // Both are in the index, with what they were kept at.
  const auto copies = area.copies();
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].path, (std::vector<std::string>{"Site A", "Trench", "plan.xml.20261221T120000Z"}));
  EXPECT_EQ(copies[0].size, 2u);
  EXPECT_EQ(copies[0].kept_at, kNoon);
  EXPECT_EQ(copies[1].size, 4u);
}

#ifndef _WIN32
// The area of an earlier version was readable by everyone: its folders become 0700 and every
// copy 0600; a file moved in keeps its own mode behind them.
TEST_F(BackupTest, TheAreaIsTheUsersOnly) {
  fs::create_directories(root);
  fs::permissions(root, fs::perms(0755));
  spit(project_dir / "Trench" / "plan.xml", "v1");
  fs::permissions(project_dir / "Trench" / "plan.xml", fs::perms(0644));
  spit(project_dir / "Gone" / "a.txt", "a");
  BackupArea area(root);
  const auto copy =
      area.keep(project_dir / "Trench" / "plan.xml", "Site A", project_dir, BackupArea::How::Copy, at(kNoon));
  ASSERT_TRUE(copy);
  const auto moved = area.keep(project_dir / "Gone", "Site A", project_dir, BackupArea::How::Move, at(kNoon));
  ASSERT_TRUE(moved);
  for (const fs::path& folder : {root, root / "Site A", root / "Site A" / "Trench"})
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700)) << folder;
  EXPECT_EQ(fs::status(*copy).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(root / ".zarvo-backup-index.json").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(project_dir / "Trench" / "plan.xml").permissions(), fs::perms(0644));
  EXPECT_EQ(slurp(*moved / "a.txt"), "a");
}
#endif

TEST_F(BackupTest, TwoCopiesInOneSecondBothStay) {
  spit(project_dir / "a.txt", "1");
  BackupArea area(root);
  const auto first = area.keep(project_dir / "a.txt", "Site A", project_dir, BackupArea::How::Copy, at(kNoon));
  spit(project_dir / "a.txt", "2");
  const auto second = area.keep(project_dir / "a.txt", "Site A", project_dir, BackupArea::How::Copy, at(kNoon));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(slurp(*first), "1");
  EXPECT_EQ(slurp(*second), "2");
  EXPECT_EQ(area.copies().size(), 2u);
}

TEST_F(BackupTest, AFolderIsMovedWithEverythingInIt) {
  spit(project_dir / "Old" / "x.txt", "x");
  spit(project_dir / "Old" / "Deep" / "y.txt", "y");
  BackupArea area(root);
  const auto kept = area.keep(project_dir / "Old", "Site A", project_dir, BackupArea::How::Copy, at(kNoon));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(fs::exists(project_dir / "Old"));
  EXPECT_EQ(slurp(*kept / "Deep" / "y.txt"), "y");
  const auto copies = area.copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].size, 2u);
}

// The entries of `dir` of the agent's temporary shape.
int temporaries_in(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += is_agent_temp_name(e.path().filename().string());
  return n;
}

// A deletion's move takes the file only when it is still the version its decision saw; a file
// saved in between stays in place (and nothing of it is in the area) for the next pass.
TEST_F(BackupTest, ACheckedMoveTakesOnlyTheVersionTheDecisionSaw) {
  enum class Between { Nothing, RewrittenInPlace, SavedByRename, OtherFileSystem };
  struct Case {
    const char* about;
    Between between;
    bool taken;
  };
  const Case cases[] = {
      {"the version seen is moved", Between::Nothing, true},
      {"rewritten in place after the decision", Between::RewrittenInPlace, false},
      {"saved by renaming a new file over it, same size and time", Between::SavedByRename, false},
      {"another file system: set aside in one step, then copied", Between::OtherFileSystem, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.about);
    const fs::path folder = project_dir / "Trench";
    const fs::path file = folder / "plan.xml";
    fs::remove_all(root);
    spit(file, "v1 plan");
    set_file_times(file, 1700000000);
    const auto seen = file_stamp(file);
    ASSERT_TRUE(seen);

    test::FaultEnv env;
    // The first rename is the index's; the second takes the file.
    switch (c.between) {
      case Between::Nothing: break;
      case Between::RewrittenInPlace:
        env.before(test::FaultEnv::Op::Rename, [&] { spit(file, "v3 plan, saved after the decision"); }, 2);
        break;
      case Between::SavedByRename:
        env.before(test::FaultEnv::Op::Rename, [&] {
          spit(folder / "plan.xml~", "v3 plan");
          set_file_times(folder / "plan.xml~", 1700000000);
          fs::rename(folder / "plan.xml~", file);
        }, 2);
        break;
      case Between::OtherFileSystem: env.fail(test::FaultEnv::Op::Rename, std::errc::cross_device_link, 2); break;
    }
    BackupArea area(root, {}, env);
    const BackupArea::Checked out = area.keep_checked(file, "Site A", project_dir, *seen);
    EXPECT_EQ(out.copy.has_value(), c.taken);
    EXPECT_EQ(out.changed, !c.taken);
    EXPECT_EQ(fs::exists(file), !c.taken);
    if (c.taken) {
      EXPECT_EQ(slurp(*out.copy), "v1 plan");
      EXPECT_EQ(area.copies().size(), 1u);
    } else {
      EXPECT_NE(slurp(file), "v1 plan");
      EXPECT_TRUE(area.copies().empty()) << "no copy of a version that stayed in place";
    }
    EXPECT_EQ(temporaries_in(folder), 0);
  }
}

TEST_F(BackupTest, AFolderOnAnotherFileSystemIsSetAsideInOneStepThenCopiedWhole) {
  spit(project_dir / "Old" / "x.txt", "x");
  spit(project_dir / "Old" / "Deep" / "y.txt", "y");
  test::FaultEnv env;
  env.fail(test::FaultEnv::Op::Rename, std::errc::cross_device_link, 2);
  BackupArea area(root, {}, env);
  const auto kept = area.keep(project_dir / "Old", "Site A", project_dir, BackupArea::How::Move, at(kNoon));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(fs::exists(project_dir / "Old"));
  EXPECT_EQ(slurp(*kept / "x.txt"), "x");
  EXPECT_EQ(slurp(*kept / "Deep" / "y.txt"), "y");
  EXPECT_EQ(temporaries_in(project_dir), 0) << "what was set aside is gone once copied";
}

TEST_F(BackupTest, NothingOutsideTheProjectFolderAndNoLinks) {
  spit(dir.path() / "elsewhere.txt", "secret");
  fs::create_directories(project_dir);
  fs::create_symlink(dir.path() / "elsewhere.txt", project_dir / "link.txt");
  BackupArea area(root);
  EXPECT_FALSE(area.keep(dir.path() / "elsewhere.txt", "Site A", project_dir, BackupArea::How::Move, at(kNoon)));
  EXPECT_FALSE(area.keep(project_dir / "link.txt", "Site A", project_dir, BackupArea::How::Move, at(kNoon)));
  EXPECT_FALSE(area.keep(project_dir / "missing.txt", "Site A", project_dir, BackupArea::How::Move, at(kNoon)));
  EXPECT_EQ(slurp(dir.path() / "elsewhere.txt"), "secret");
  EXPECT_TRUE(fs::is_symlink(project_dir / "link.txt"));
  EXPECT_FALSE(fs::exists(root / "Site A"));
}

// The pure rule. Now: 2026-12-21 noon, 100 days of running time, pass 9; limits 30 days, 10 bytes.
TEST(PruneRule, ProtectsFreshCopiesWhateverTheWallClockSays) {
  struct Copy {
    std::uintmax_t size;
    int wall_days_ago;          // by the wall clock (negative: the clock was ahead then)
    std::int64_t running_ago;   // seconds of running time since it was kept (negative: ahead)
    std::uint64_t pass;
  };
  const struct {
    const char* what;
    std::vector<Copy> copies;  // oldest first
    std::vector<std::size_t> prune;
    bool over_limit;
  } cases[] = {
      {"within both limits nothing goes", {{4, 20, 2 * 24 * kHour, 3}, {4, 1, 30 * kHour, 8}}, {}, false},
      {"older than 30 days and beyond the grace: goes", {{1, 31, 31 * 24 * kHour, 2}, {1, 29, 29 * 24 * kHour, 3}},
       {0}, false},
      {"60 days old by the wall clock, kept 23 h of running time ago: stays", {{1, 60, 23 * kHour, 8}}, {}, false},
      {"60 days old by the wall clock, kept 25 h of running time ago: goes", {{1, 60, 25 * kHour, 8}, {1, 0, 0, 9}},
       {0}, false},
      {"kept in this pass, days of running time ago (a long pass): stays", {{1, 60, 48 * kHour, 9}}, {}, false},
      {"running time ahead of the agent's (its counter was lost): stays", {{1, 60, -500 * kHour, 4}}, {}, false},
      {"wall clock behind since it was kept: not old", {{1, -60, 40 * 24 * kHour, 2}}, {}, false},
      {"size: the oldest unprotected go first until it fits",
       {{4, 5, 5 * 24 * kHour, 2}, {4, 4, 4 * 24 * kHour, 3}, {4, 3, 3 * 24 * kHour, 4}, {4, 0, 0, 9}},
       {0, 1}, false},
      {"size: three copies of this pass over the limit: all stay, over the limit",
       {{6, 0, 10, 9}, {6, 0, 5, 9}, {6, 0, 0, 9}}, {}, true},
      {"size: older copies go, the fresh ones stay over the limit",
       {{6, 3, 3 * 24 * kHour, 5}, {6, 0, 10, 9}, {6, 0, 0, 9}}, {0}, true},
      {"size: the newest stays even alone too big", {{6, 3, 3 * 24 * kHour, 5}, {11, 2, 2 * 24 * kHour, 6}}, {0},
       true},
  };
  const BackupMoment now{kNoon, 100 * 24 * kHour, 9};
  const BackupLimits limits{hours(24 * 30), 10};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BackupCopy> copies;
    for (const auto& k : c.copies)
      copies.push_back({{"Site A", "f"}, k.size, kNoon - hours(24) * k.wall_days_ago, now.running - k.running_ago,
                        k.pass});
    const PruneChoice choice = choose_prunes(copies, now, limits);
    EXPECT_EQ(choice.prune, c.prune);
    EXPECT_EQ(choice.over_limit, c.over_limit);
  }
}

TEST_F(BackupTest, AProjectFolderNamedLikeACopyIsNeverTakenForOne) {
  // A folder of the project reads like a copy of 2024; a fresh copy of a file in it lies below it.
  spit(project_dir / "Scan.20240101T120000Z" / "a.txt", "scan");
  BackupArea area(root, {hours(24 * 30), 1 << 20});
  const auto kept = area.keep(project_dir / "Scan.20240101T120000Z" / "a.txt", "Site A", project_dir,
                              BackupArea::How::Copy, at(kNoon, 0, 1));
  ASSERT_TRUE(kept);
  // Days later, beyond the grace: the copy is three days old, and it stays with its folder.
  area.prune(at(kNoon + hours(72), 72 * kHour, 5));
  EXPECT_EQ(slurp(*kept), "scan");
  ASSERT_EQ(area.copies().size(), 1u);
  // Past the maximum age it goes, and the folders left empty with it.
  area.prune(at(kNoon + hours(24 * 31), 31 * 24 * kHour, 6));
  EXPECT_FALSE(fs::exists(root / "Site A"));
  EXPECT_TRUE(area.copies().empty());
}

TEST_F(BackupTest, AFolderKeptWholeIsOneCopyAndCopiesKeptInsideItLaterStay) {
  spit(project_dir / "Old" / "Deep" / "y.txt.20240101T000000Z", "a project file named like a copy");
  spit(project_dir / "Old" / "x.txt", "x");
  BackupArea area(root, {hours(24 * 30), 1 << 20});
  const auto folder = area.keep(project_dir / "Old", "Site A", project_dir, BackupArea::How::Move, at(kNoon, 0, 1));
  ASSERT_TRUE(folder);
  EXPECT_EQ(area.copies().size(), 1u);
  // Ten days on, the project file of 2024's name in it is not pruned on its own: the folder is one copy.
  area.prune(at(kNoon + hours(24 * 10), 10 * 24 * kHour, 3));
  EXPECT_TRUE(fs::exists(*folder / "Deep" / "y.txt.20240101T000000Z"));

  // The project gets a folder of exactly the kept folder's name, and a file of it is kept later.
  const fs::path twin = project_dir / folder->filename();
  spit(twin / "z.txt", "z");
  const auto inner = area.keep(twin / "z.txt", "Site A", project_dir, BackupArea::How::Copy,
                               at(kNoon + hours(24 * 20), 20 * 24 * kHour, 4));
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->parent_path(), *folder);

  // When the folder copy is old, it goes whole, but the copy kept inside it later stays.
  area.prune(at(kNoon + hours(24 * 31), 31 * 24 * kHour, 5));
  EXPECT_FALSE(fs::exists(*folder / "Deep"));
  EXPECT_FALSE(fs::exists(*folder / "x.txt"));
  EXPECT_EQ(slurp(*inner), "z");
  const auto copies = area.copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].path.back(), inner->filename().string());
}

TEST_F(BackupTest, AnAreaOfAnEarlierVersionIsIndexedOnceAndLosesNothingEarly) {
  const fs::path site = root / "Site A";
  spit(site / "plan.xml.20240101T000000Z", "old plan");                      // an old copy of a file
  spit(site / "Old.20240101T000000Z" / "x.txt", "old folder");              // a folder kept whole
  spit(site / "Scan.20240101T000000Z" / "a.txt.20261220T000000Z", "fresh"); // a project folder named like a copy
  spit(site / "Trench" / "t.xml.20261220T000000Z", "recent");                // a recent copy
  BackupArea area(root, {hours(24 * 30), 1 << 20});

  // The first prune indexes the area; the copies count as kept at the start of the grace.
  area.prune(at(kNoon, 500 * kHour, 1));
  EXPECT_TRUE(fs::exists(root / kBackupIndexName));
  auto copies = area.copies();
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(copies[0].path.back(), "Old.20240101T000000Z");
  EXPECT_EQ(copies[1].path.back(), "plan.xml.20240101T000000Z");
  EXPECT_EQ(copies[2].path, (std::vector<std::string>{"Site A", "Trench", "t.xml.20261220T000000Z"}));
  EXPECT_TRUE(fs::exists(site / "plan.xml.20240101T000000Z"));

  // After the grace, the old ones go by their names' time; the ambiguous folder stays with all in it.
  area.prune(at(kNoon + hours(25), 525 * kHour, 2));
  EXPECT_FALSE(fs::exists(site / "plan.xml.20240101T000000Z"));
  EXPECT_FALSE(fs::exists(site / "Old.20240101T000000Z"));
  EXPECT_EQ(slurp(site / "Scan.20240101T000000Z" / "a.txt.20261220T000000Z"), "fresh");
  EXPECT_EQ(slurp(site / "Trench" / "t.xml.20261220T000000Z"), "recent");
  ASSERT_EQ(area.copies().size(), 1u);

  // Indexed once: a file put there by hand later is not taken for a copy.
  spit(site / "hand.txt.20240101T000000Z", "by hand");
  area.prune(at(kNoon + hours(24 * 40), 2000 * kHour, 3));
  EXPECT_EQ(slurp(site / "hand.txt.20240101T000000Z"), "by hand");
}

TEST_F(BackupTest, ThreeConflictsOfOnePassOverTheLimitAllStayWithOneWarningPerPass) {
  BackupArea area(root, {hours(24 * 30), 10});
  std::vector<fs::path> kept;
  for (const char* name : {"a.xml", "b.xml", "c.xml"}) {
    spit(project_dir / name, "123456");
    kept.push_back(*area.keep(project_dir / name, "Site A", project_dir, BackupArea::How::Copy, at(kNoon, 0, 1)));
  }
  for (const auto& k : kept) EXPECT_TRUE(fs::exists(k)) << k;
  EXPECT_EQ(over_limit_warnings(), 1);

  // The next pass, an hour later, keeps one more: still within the grace, one more WARNING.
  spit(project_dir / "d.xml", "123456");
  kept.push_back(*area.keep(project_dir / "d.xml", "Site A", project_dir, BackupArea::How::Copy,
                            at(kNoon + hours(1), kHour, 2)));
  for (const auto& k : kept) EXPECT_TRUE(fs::exists(k)) << k;
  EXPECT_EQ(over_limit_warnings(), 2);

  // Beyond the grace the oldest go until the limit holds.
  area.prune(at(kNoon + hours(26), 26 * kHour, 3));
  EXPECT_FALSE(fs::exists(kept[0]));
  EXPECT_FALSE(fs::exists(kept[1]));
  EXPECT_FALSE(fs::exists(kept[2]));
  EXPECT_TRUE(fs::exists(kept[3]));
}

TEST_F(BackupTest, AConflictCopyKeptWhileTheClockWas60DaysBehindStaysWhenItIsRightAgain) {
  test::FakeClock clock;
  const fs::path running_file = dir.path() / "work" / kRunningTimeFile;
  fs::create_directories(running_file.parent_path());
  auto running = std::make_shared<RunningTime>();
  auto area_of = [&](std::shared_ptr<RunningTime> rt) {
    return BackupArea(root, {hours(24 * 30), 1 << 20}, Env::system(),
                      [&clock, rt] { return BackupMoment{clock.now(), rt->seconds(clock), rt->pass()}; });
  };
  const auto right = clock.now();

  // The PC's clock is 60 days behind: a conflict copy is kept.
  clock.set_now(right - hours(24 * 60));
  running->begin_pass(running_file, clock);
  spit(project_dir / "plan.xml", "the PC's edit");
  const auto conflict = area_of(running).keep(project_dir / "plan.xml", "Site A", project_dir, BackupArea::How::Copy);
  ASSERT_TRUE(conflict);

  // The clock is set right; the next pass keeps another copy, which prunes nothing.
  clock.sleep(60);
  clock.set_now(right + seconds(60));
  running->begin_pass(running_file, clock);
  spit(project_dir / "grid.dxf", "grid");
  ASSERT_TRUE(area_of(running).keep(project_dir / "grid.dxf", "Site A", project_dir, BackupArea::How::Copy));
  EXPECT_EQ(slurp(*conflict), "the PC's edit");

  // The agent is restarted: the running time goes on from its file, so the copy still stays.
  clock.sleep(20 * 3600);
  running->begin_pass(running_file, clock);
  auto restarted = std::make_shared<RunningTime>();
  restarted->begin_pass(running_file, clock);
  area_of(restarted).prune();
  EXPECT_TRUE(fs::exists(*conflict));

  // Beyond 24 hours of running time since it was kept, the wall clock's age decides: it goes.
  clock.sleep(5 * 3600);
  restarted->begin_pass(running_file, clock);
  area_of(restarted).prune();
  EXPECT_FALSE(fs::exists(*conflict));
  EXPECT_EQ(area_of(restarted).copies().size(), 1u);
}

TEST(Printable, ControlCharactersBecomeVisibleEscapes) {
  // An escaped line break keeps a forged entry inside its own log line. Newline, return and tab
  // get their short forms, other control characters lower-case hex. The bytes of UTF-8 letters
  // pass unchanged.
  EXPECT_EQ(printable("a\nINFO - forged\r\tb\x1b[0m\x7f"), "a\\nINFO - forged\\r\\tb\\x1b[0m\\x7f");
  EXPECT_EQ(printable("Süd – Plan.xml"), "Süd – Plan.xml");
}

}  // namespace
}  // namespace zarvo
