// Child processes and the resolver flush command, through the platform interfaces only, so
// that the same cases hold on Linux and on Windows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/dns.h"
#include "platform/process.h"
#include "support/files.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;

const fs::path kChild = fs::path(ZARVO_PLATFORM_CHILD);

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("zarvo-platform-" + std::to_string(std::random_device{}()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<std::string> child_argv(std::vector<std::string> rest) {
  rest.insert(rest.begin(), kChild.string());
  return rest;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

bool wait_until_exists(const fs::path& p, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fs::exists(p);
}

TEST(ChildProcessTest, ExitCodesComeBackAsTheChildGaveThem) {
  for (const int code : {0, 1, 3, 42, 255}) {
    ChildProcess child(kChild, child_argv({"exit", std::to_string(code)}), fs::current_path());
    EXPECT_EQ(child.wait_for(60), code) << "exit " << code;
    EXPECT_FALSE(child.running());
  }
}

// No shell and no command-line parser may change an argument on its way to the child.
TEST(ChildProcessTest, ArgumentsReachTheChildUnchanged) {
  TempDir dir;
  const fs::path out = dir.path() / "args.txt";
  const std::vector<std::string> args = {
      "plain",         "with space",       "",          "quote\"inside", "trailing\\",   "back\\\\slashes\\\"q",
      "a;b&c|d>e",     "%PATH%",           "$HOME",     "Plan: Nord.xml", "tab\there",    "\xC3\xA4\xC3\xB6\xC3\xBC \xE2\x82\xAC",
      "\\\\server\\x", "ends with \\\\",
  };
  std::vector<std::string> argv = child_argv({"args", out.string()});
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child(kChild, argv, dir.path());
  ASSERT_EQ(child.wait_for(60), 0);
  EXPECT_EQ(lines(test::slurp(out)), args);
}

TEST(ChildProcessTest, RunsInTheGivenFolder) {
  TempDir dir;
  const fs::path work = dir.path() / "work folder";
  fs::create_directories(work);
  const fs::path out = dir.path() / "cwd.txt";
  // A relative program name is resolved against the caller's folder, not the child's.
  const fs::path relative = fs::relative(kChild, fs::current_path());
  ChildProcess child(relative, child_argv({"cwd", out.string()}), work);
  ASSERT_EQ(child.wait_for(60), 0);
  EXPECT_TRUE(fs::equivalent(fs::path(test::slurp(out)), work)) << test::slurp(out);
}

TEST(ChildProcessTest, WaitIsBoundedAndKillEndsTheChild) {
  ChildProcess child(kChild, child_argv({"sleep", "60"}), fs::current_path());
  EXPECT_EQ(child.wait_for(0.2), std::nullopt);
  EXPECT_TRUE(child.running());
  EXPECT_EQ(child.kill(), -9);
  EXPECT_FALSE(child.running());
  EXPECT_EQ(child.wait_for(1), -9);
  EXPECT_EQ(child.kill(), -9);  // a second kill changes nothing
}

// Whatever the child started in turn goes with it: the grandchild would write its file one
// second after it started.
TEST(ChildProcessTest, KillReachesTheChildsOwnChildren) {
  TempDir dir;
  const fs::path late = dir.path() / "late.txt";
  fs::path started = late;
  started += ".started";
  {
    ChildProcess child(kChild, child_argv({"tree", late.string()}), dir.path());
    ASSERT_TRUE(wait_until_exists(started, 30)) << "the child did not start its own child";
    child.kill();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_FALSE(fs::exists(late)) << "the grandchild outlived the kill";
}

TEST(ChildProcessTest, DestructorEndsARunningChild) {
  TempDir dir;
  const fs::path late = dir.path() / "late.txt";
  { ChildProcess child(kChild, child_argv({"touch-later", late.string(), "1"}), dir.path()); }
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_FALSE(fs::exists(late));
}

TEST(ChildProcessTest, AMissingProgramIsAStartError) {
  TempDir dir;
  const fs::path missing = dir.path() / "no-such-program";
  try {
    ChildProcess child(missing, {"no-such-program"}, dir.path());
    FAIL() << "started a missing program";
  } catch (const ProcessError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot start no-such-program"), std::string::npos) << e.what();
  }
}

TEST(FlushCommand, OutcomesOfTheFlushCommand) {
  EXPECT_NO_THROW(flush_resolver_cache({kChild.string(), "exit", "0"}));

  try {
    flush_resolver_cache({kChild.string(), "exit", "3"});
    FAIL() << "a failing command passed";
  } catch (const CommandFailed& e) {
    EXPECT_NE(std::string(e.what()).find("returned non-zero exit status 3"), std::string::npos) << e.what();
  }

  // A command that cannot be started is not a failed flush (no exit status), but an error.
  try {
    flush_resolver_cache({"zarvo-no-such-command-anywhere"});
    FAIL() << "a missing command passed";
  } catch (const CommandFailed& e) {
    FAIL() << "a missing command counted as a failed flush: " << e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("zarvo-no-such-command-anywhere"), std::string::npos) << e.what();
  }
}

#ifdef _WIN32
// The system's own flush command is never taken from the current folder, where anybody who
// can write there could leave a program of that name.
TEST(FlushCommand, TheSystemCommandIsNotTakenFromTheCurrentFolder) {
  TempDir dir;
  fs::copy_file(kChild, dir.path() / "ipconfig.exe");  // ends with 100 for "/flushdns"
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  std::string outcome = "flushed";
  try {
    flush_resolver_cache({});  // the system's command
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  fs::current_path(before);
  EXPECT_EQ(outcome.find("exit status 100"), std::string::npos) << outcome;
}
#endif

}  // namespace
}  // namespace zarvo
