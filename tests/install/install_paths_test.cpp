// Where the agent works and finds its data files: the working folder chosen for a start, the
// installation found from the program's path, and the data files linked into a new working folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "settings/install_paths.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

TEST(Workdir, AFolderThatIsOneStaysElseTheStateFolder) {
  struct Case {
    const char* name;
    const char* holds;  // a file (or "logs/") the start folder holds; nullptr: nothing
    bool state_home;
    enum { Current, State, None } want;
  };
  const Case cases[] = {
      {"logo", "logo.png", true, Case::Current},
      {"settings only", "config.txt", true, Case::Current},
      {"icon only", "favicon_new.ico", true, Case::Current},  // a hand-made folder missing logo.png
      {"logs only", "logs/", true, Case::Current},
      {"home folder", "notes.txt", true, Case::State},
      {"empty", nullptr, true, Case::State},
      {"nowhere to go", nullptr, false, Case::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path start = dir.path() / "start", state = dir.path() / "state";
    fs::create_directories(start);
    if (c.holds) {
      const std::string h = c.holds;
      if (h.ends_with("/")) fs::create_directories(start / h);
      else spit(start / h, "x");
    }
    const auto got = choose_workdir(start, c.state_home ? std::optional<fs::path>(state) : std::nullopt);
    switch (c.want) {
      case Case::Current: EXPECT_EQ(got, std::optional<fs::path>(start)); break;
      case Case::State: EXPECT_EQ(got, std::optional<fs::path>(state / "zarvo-infrakit")); break;
      case Case::None: EXPECT_FALSE(got.has_value()); break;
    }
  }
}

TEST(Workdir, StateHomeIsXdgStateHomeWhenAbsoluteElseBelowHome) {
  auto keep = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto saved = keep("XDG_STATE_HOME"), saved_home = keep("HOME");
  setenv("HOME", "/home/driver", 1);
  setenv("XDG_STATE_HOME", "/var/state-of-driver", 1);
  EXPECT_EQ(state_home(), std::optional<fs::path>("/var/state-of-driver"));
  setenv("XDG_STATE_HOME", "relative/state", 1);  // not absolute: ignored, as the XDG rules say
  EXPECT_EQ(state_home(), std::optional<fs::path>("/home/driver/.local/state"));
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(state_home(), std::optional<fs::path>("/home/driver/.local/state"));
  if (saved) setenv("XDG_STATE_HOME", saved->c_str(), 1);
  if (saved_home) setenv("HOME", saved_home->c_str(), 1);
  else unsetenv("HOME");
}

TEST(Installation, FoundFromTheProgramsFolder) {
  test::TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "usr" / "bin");
  fs::create_directories(root / "usr" / "share" / "zarvo-infrakit");
  fs::create_directories(root / "usr" / "share" / "icons" / "hicolor");
  EXPECT_EQ(share_dir_of(root / "usr" / "bin" / "zarvo-infrakit"), root / "usr" / "share" / "zarvo-infrakit");
  EXPECT_EQ(icon_dir_of(root / "usr" / "bin" / "zarvo-infrakit"), root / "usr" / "share" / "icons" / "hicolor");
  // A program in a build folder has no installation beside it.
  EXPECT_EQ(share_dir_of(dir.path() / "build" / "zarvo-infrakit"), fs::path());
  EXPECT_EQ(icon_dir_of(fs::path()), fs::path());
}

TEST(Installation, NewWorkingFolderGetsLinksToTheInstalledDataFilesAndKeepsItsOwn) {
  test::TempDir dir;
  const fs::path share = dir.path() / "share", work = dir.path() / "state" / "zarvo-infrakit";
  for (const std::string& f : kInstalledDataFiles) spit(share / f, "installed " + f);

  // A first start makes the folder (owner only) with a link to each data file.
  EXPECT_TRUE(prepare_workdir(work, share).empty());
  EXPECT_EQ(fs::status(work).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const std::string& f : kInstalledDataFiles) {
    EXPECT_TRUE(fs::is_symlink(work / f)) << f;
    EXPECT_EQ(slurp(work / f), "installed " + f);
  }

  // Later: a file of its own is kept, a broken link (an installation moved away) is renewed.
  fs::remove(work / "logo.png");
  spit(work / "logo.png", "own logo");
  fs::remove(work / "AmazonRootCA1.pem");
  fs::create_symlink(dir.path() / "gone" / "AmazonRootCA1.pem", work / "AmazonRootCA1.pem");
  EXPECT_TRUE(prepare_workdir(work, share).empty());
  EXPECT_EQ(slurp(work / "logo.png"), "own logo");
  EXPECT_EQ(slurp(work / "AmazonRootCA1.pem"), "installed AmazonRootCA1.pem");

  // Without an installation nothing is linked, and nothing is lost.
  test::TempDir other;
  EXPECT_TRUE(prepare_workdir(other.path() / "w", fs::path()).empty());
  EXPECT_TRUE(fs::is_empty(other.path() / "w"));
}

TEST(Installation, WorkingFolderThatCannotBeMadeIsAnError) {
  test::TempDir dir;
  spit(dir.path() / "state", "a file where the folder should be");
  EXPECT_THROW(prepare_workdir(dir.path() / "state" / "zarvo-infrakit", fs::path()), std::system_error);
}

}  // namespace
}  // namespace zarvo
