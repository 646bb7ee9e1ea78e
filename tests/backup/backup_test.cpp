// The backup area: what goes in, under which name, and what retention takes out again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/files.h"
#include "support/log_capture.h"
#include "sync/backup.h"
#include "log/logger.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::slurp;
using test::spit;

// A fixed time in UTC, handed to keep() as the current time, so the stamp in the kept name is
// known beforehand: 20261221T120000Z.
const system_clock::time_point kNoon = sys_days{2026y / 12 / 21} + hours{12};

class BackupTest : public ::testing::Test {
 protected:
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

  // The kept name is the backup root, the project name, the path relative to the project folder,
  // and then a dot and the UTC stamp. Trench/plan.xml thus lands in "Site A/Trench" under the
  // root.
  const auto copy = area.keep(project_dir / "Trench" / "plan.xml", "Site A", project_dir, BackupArea::How::Copy, kNoon);
  // ASSERT, not EXPECT, because the next lines dereference the optional.
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, root / "Site A" / "Trench" / "plan.xml.20261221T120000Z");
  EXPECT_EQ(slurp(*copy), "v1");
  EXPECT_EQ(slurp(project_dir / "Trench" / "plan.xml"), "v1");

  const auto moved = area.keep(project_dir / "Trench" / "old.txt", "Site A", project_dir, BackupArea::How::Move, kNoon);
  ASSERT_TRUE(moved);
  EXPECT_EQ(slurp(*moved), "gone");
  EXPECT_FALSE(fs::exists(project_dir / "Trench" / "old.txt"));
  EXPECT_TRUE(log.contains("INFO - backup: kept " + (project_dir / "Trench" / "old.txt").string() + " as " +
                           moved->string()));
}

TEST_F(BackupTest, TwoCopiesInOneSecondBothStay) {
  spit(project_dir / "a.txt", "1");
  BackupArea area(root);
  const auto first = area.keep(project_dir / "a.txt", "Site A", project_dir, BackupArea::How::Copy, kNoon);
  spit(project_dir / "a.txt", "2");
  // Same file and same stamp as the first copy, so the plain name is already taken. The second
  // copy must get another name instead of overwriting the first.
  const auto second = area.keep(project_dir / "a.txt", "Site A", project_dir, BackupArea::How::Copy, kNoon);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(slurp(*first), "1");
  EXPECT_EQ(slurp(*second), "2");
}

TEST_F(BackupTest, AFolderIsMovedWithEverythingInIt) {
  spit(project_dir / "Old" / "x.txt", "x");
  spit(project_dir / "Old" / "Deep" / "y.txt", "y");
  BackupArea area(root);
  // Copy is asked for, but a folder is moved whatever the mode, so the original is gone
  // afterwards.
  const auto kept = area.keep(project_dir / "Old", "Site A", project_dir, BackupArea::How::Copy, kNoon);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(fs::exists(project_dir / "Old"));
  EXPECT_EQ(slurp(*kept / "Deep" / "y.txt"), "y");
}

TEST_F(BackupTest, NothingOutsideTheProjectFolderAndNoLinks) {
  spit(dir.path() / "elsewhere.txt", "secret");
  fs::create_directories(project_dir);
  fs::create_symlink(dir.path() / "elsewhere.txt", project_dir / "link.txt");
  BackupArea area(root);
  // A refusal is an empty result, not an exception. The link is judged as a link and not by its
  // target; both stay where they are, and not even the project's backup folder is created.
  EXPECT_FALSE(area.keep(dir.path() / "elsewhere.txt", "Site A", project_dir, BackupArea::How::Move, kNoon));
  EXPECT_FALSE(area.keep(project_dir / "link.txt", "Site A", project_dir, BackupArea::How::Move, kNoon));
  EXPECT_FALSE(area.keep(project_dir / "missing.txt", "Site A", project_dir, BackupArea::How::Move, kNoon));
  EXPECT_EQ(slurp(dir.path() / "elsewhere.txt"), "secret");
  EXPECT_TRUE(fs::is_symlink(project_dir / "link.txt"));
  EXPECT_FALSE(fs::exists(root / "Site A"));
}

// Copies are dated midnight on days 1, 2 and 3, and pruning runs on day 12. With 10 days allowed,
// day 1 is 11 days old and goes, while day 2 is exactly 10 and stays. By size, 3 x 4 = 12 bytes
// exceed 9, so the oldest goes and 8 remain.
TEST_F(BackupTest, RetentionTakesTheOldestFirst) {
  const struct {
    const char* what;
    BackupLimits limits;
    std::vector<bool> stays;  // the copies kept on days 1, 2, 3, in that order
  } cases[] = {
      {"age: older than 10 days at day 12 goes", {hours(24 * 10), 1 << 20}, {false, true, true}},
      {"size: two of 4 bytes fit 9 bytes", {hours(24 * 100), 9}, {false, true, true}},
      {"size: the newest stays even alone too big", {hours(24 * 100), 1}, {false, false, true}},
      {"within both limits nothing goes", {hours(24 * 100), 1 << 20}, {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Copies left by the previous case would count towards the size and would already hold the
    // same stamped names.
    fs::remove_all(root);
    // These limits lie far beyond the test's data, so all three copies are still there when the
    // area with the case's limits prunes.
    BackupArea unlimited(root, {hours(24 * 1000), 1 << 30});
    std::vector<fs::path> kept;
    for (int d = 1; d <= 3; ++d) {
      spit(project_dir / "f.txt", "abcd");
      kept.push_back(*unlimited.keep(project_dir / "f.txt", "Site A", project_dir, BackupArea::How::Copy,
                                     sys_days{2026y / 12 / d}));
    }
    // A second object on the same root must find copies that it did not make itself.
    BackupArea area(root, c.limits);
    area.prune(sys_days{2026y / 12 / 12});
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(fs::exists(kept[i]), c.stays[i]) << kept[i];
  }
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
