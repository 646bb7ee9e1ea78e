// A project folder far beyond 260 characters deep: the scan lists it, the upload's reads and
// times and the backup area's moves reach its files, the clean-up of unfinished files finds
// them; and a path longer than the system takes is left out with a warning, never silently.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/long_path.h"
#include "platform/replace_file.h"
#include "support/log_capture.h"
#include "sync/backup.h"
#include "sync/scan.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;

class LongProjectPath : public ::testing::Test {
 protected:
  void SetUp() override {
    data_root_ = dir_.path() / "zarvo-pilot-data";
    project_ = project_folder(data_root_, "Site A");
    deep_ = project_;
    for (char c = 'a'; deep_.native().size() < 400; ++c) deep_ /= std::string(30, c) + " Gewerk";
    Env::system().create_folders(deep_);
  }
  void TearDown() override {
    // The C runtime's own removal stops at 260 characters on Windows.
    std::error_code ec;
    remove_tree(data_root_, ec);
    remove_tree(dir_.path() / "backup", ec);
  }
  void write(const fs::path& p, const std::string& bytes) {
    Env::system().create_folders(p.parent_path());
    replace_file(p, bytes, 0644, Env::system());
  }

  test::TempDir dir_;
  fs::path data_root_, project_, deep_;
};

TEST_F(LongProjectPath, ItsFilesAreScannedReadTimedKeptAndCleanedUp) {
  ASSERT_GT(deep_.native().size(), 300u);
  const fs::path plan = deep_ / "plan.xml";
  const fs::path leftover = deep_ / ".zarvo-partial.0123456789abcdef.tmp";
  write(plan, "<plan/>");
  write(deep_ / "Sub" / "p.dxf", "dxf");
  write(leftover, "cut");
  test::LogCapture log;

  // The scan of the upload phase: every file, with segment lists that lead back to it.
  const std::vector<PathSegments> files = getFilesLocal(project_);
  std::vector<fs::path> found;
  for (const auto& s : files) found.push_back(join_segments(s));
  std::sort(found.begin(), found.end());
  std::vector<fs::path> want = {deep_ / "Sub" / "p.dxf", plan};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(found, want);
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files.front()[4], "Site A");

  // What the upload reads of it: bytes, size and time.
  EXPECT_EQ(read_file(join_segments(files.back()), Env::system()).empty(), false);
  EXPECT_EQ(fs::file_size(plan), 7u);
  set_file_times(plan, 1709208001);
  EXPECT_EQ(modification_seconds(plan), 1709208001);

  // A download's replacement and the backup area's copy and move.
  write(plan, "<plan v='2'/>");
  BackupArea area(dir_.path() / "backup");
  const auto copy = area.keep(plan, "Site A", project_, BackupArea::How::Copy);
  ASSERT_TRUE(copy);
  EXPECT_EQ(read_file(*copy, Env::system()), "<plan v='2'/>");
  const auto moved = area.keep(deep_ / "Sub", "Site A", project_, BackupArea::How::Move);
  ASSERT_TRUE(moved);
  std::error_code ec;
  EXPECT_FALSE(fs::exists(deep_ / "Sub", ec));
  EXPECT_EQ(read_file(*moved / "p.dxf", Env::system()), "dxf");

  // The clean-up of a killed run's unfinished files.
  remove_agent_leftovers({site_root(data_root_)}, 7.0);
  EXPECT_FALSE(fs::exists(leftover, ec));
  EXPECT_TRUE(fs::exists(plan, ec));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("WARNING"), std::string::npos) << line;
}

#ifndef _WIN32
// Linux takes no whole path of PATH_MAX bytes or more. Such a path can only be made step by
// step from a folder's own relative names, and only removed that way.
TEST_F(LongProjectPath, APathLongerThanTheSystemTakesIsLeftOutWithOneWarning) {
  fs::path near = deep_;
  const fs::path here = fs::current_path();
  while (near.native().size() < 3900) near /= std::string(200, 'x');
  Env::system().create_folders(near);
  write(near / "short.txt", "s");
  const std::string long_name(250, 'n');
  fs::current_path(near);
  replace_file(long_name, "l", 0644, Env::system());
  fs::current_path(here);
  ASSERT_TRUE(path_too_long(near / long_name));

  test::LogCapture log;
  const std::vector<PathSegments> files = getFilesLocal(project_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(join_segments(files[0]), near / "short.txt");
  std::size_t warnings = 0;
  for (const auto& line : log.lines())
    warnings += line.find("WARNING - file ") != std::string::npos && line.find(long_name + " is left out") != std::string::npos;
  EXPECT_EQ(warnings, 1u);

  fs::current_path(near);
  fs::remove(long_name);
  fs::current_path(here);
}
#endif

}  // namespace
}  // namespace zarvo
