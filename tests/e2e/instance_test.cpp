// One agent per working folder and per data root, whatever the environment of the start
// (an autostarted agent and one started from cron see different HOME and XDG_RUNTIME_DIR),
// and a start-up that goes on when config.txt cannot be read or ca_bundle.pem cannot be
// written. Real processes of the built agent.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "support/files.h"

namespace zarvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The service is never reached: a port nobody listens on.
const char* const kNoService = "http://127.0.0.1:9/kuura";

bool startup_done(const Workdir& wd) {
  for (const auto& l : wd.log_lines())
    if (l.message.starts_with("AmazonRootCA1 SSL certificate") || l.message.starts_with("MISSING AmazonRootCA1"))
      return true;
  return false;
}

// A working folder whose agent sees an environment of its own: its HOME and runtime folder,
// and no lock file named by the environment.
void own_environment(Workdir& wd, const std::string& tag) {
  fs::create_directories(wd.path() / ("home-" + tag));
  fs::create_directories(wd.path() / ("run-" + tag));
  wd.env["HOME"] = (wd.path() / ("home-" + tag)).string();
  wd.env["XDG_RUNTIME_DIR"] = (wd.path() / ("run-" + tag)).string();
  wd.env["XDG_CONFIG_HOME"] = (wd.path() / ("home-" + tag) / ".config").string();
  wd.env.erase("ZARVO_LOCK_FILE");
  wd.env["ZARVO_BASE_URL"] = kNoService;
}

// Starts the second agent and expects it to give way to the first, which keeps running.
void expect_refused(AgentProcess& first, const Workdir& second_wd) {
  AgentProcess second(second_wd);
  auto status = second.wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << "the second agent runs beside the first";
  EXPECT_EQ(*status, 0);
  EXPECT_NE(second.out().find("Infrakit already running..."), std::string::npos) << second.out() << second.err();
  EXPECT_TRUE(first.running());
}

TEST(OneAgent, SameWorkingFolderWhateverTheEnvironment) {
  Workdir wd;
  own_environment(wd, "autostart");
  AgentProcess first(wd);
  ASSERT_TRUE(eventually([&] { return startup_done(wd); })) << wd.log_text() << first.err();

  // The same folder started as cron would: another HOME, no runtime folder at all.
  wd.env["HOME"] = (wd.path() / "home-cron").string();
  wd.env.erase("XDG_RUNTIME_DIR");
  fs::create_directories(wd.path() / "home-cron");
  expect_refused(first, wd);
}

TEST(OneAgent, TwoWorkingFoldersOnOneDataRoot) {
  test::TempDir root;
  Workdir a, b;
  own_environment(a, "a");
  own_environment(b, "b");
  a.env["ZARVO_DATA_ROOT"] = (root.path() / "zarvo-pilot-data").string();
  // The same data root by another path: through a symbolic link.
  fs::create_directories(root.path() / "zarvo-pilot-data");
  fs::create_directory_symlink(root.path() / "zarvo-pilot-data", root.path() / "link");
  b.env["ZARVO_DATA_ROOT"] = (root.path() / "link").string();

  AgentProcess first(a);
  ASSERT_TRUE(eventually([&] { return startup_done(a); })) << a.log_text() << first.err();
  expect_refused(first, b);
  EXPECT_FALSE(startup_done(b)) << "the second one did no start-up work";
}

TEST(OneAgent, OtherFoldersRunSideBySide) {
  Workdir a, b;
  own_environment(a, "a");
  own_environment(b, "b");
  // Each Workdir has a data root of its own below its folder.
  AgentProcess first(a), second(b);
  EXPECT_TRUE(eventually([&] { return startup_done(a) && startup_done(b); })) << a.log_text() << b.log_text();
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(second.running());
}

// ZARVO_LOCK_FILE is one more lock: two starts that name the same file refuse each other even
// on different folders.
TEST(OneAgent, TheLockFileSettingIsOneMoreLock) {
  test::TempDir shared_lock;
  Workdir a, b;
  own_environment(a, "a");
  own_environment(b, "b");
  a.env["ZARVO_LOCK_FILE"] = b.env["ZARVO_LOCK_FILE"] = (shared_lock.path() / "agent.lock").string();
  AgentProcess first(a);
  ASSERT_TRUE(eventually([&] { return startup_done(a); })) << a.log_text() << first.err();
  expect_refused(first, b);
}

// A link planted at the working folder's lock file: the agent refuses it, names it, and
// creates nothing where it points.
TEST(OneAgent, ALinkAtTheLockFileIsRefused) {
  test::TempDir outside;
  Workdir wd;
  own_environment(wd, "link");
  fs::create_symlink(outside.path() / "planted", wd.path() / ".zarvo-infrakit.lock");
  AgentProcess agent(wd);
  const auto status = agent.wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << "the agent runs with a link as its lock";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(agent.err().find("Cannot take the single-instance lock: " + (wd.path() / ".zarvo-infrakit.lock").string() +
                             " is a symbolic link"),
            std::string::npos)
      << agent.err();
  EXPECT_FALSE(fs::exists(outside.path() / "planted"));
  EXPECT_FALSE(startup_done(wd));
}

TEST(StartupGoesOn, WithoutOrganizationOneWarning) {
  Workdir a, b;
  own_environment(a, "a");
  own_environment(b, "b");
  b.env["ZARVO_ORGANIZATION_UUID"] = "9c1d0e4a-0000-4000-8000-00000000a11c";
  AgentProcess without(a), with(b);
  ASSERT_TRUE(eventually([&] { return startup_done(a) && startup_done(b); })) << a.log_text() << b.log_text();
  std::this_thread::sleep_for(300ms);
  auto count = [](const Workdir& wd) {
    int n = 0;
    for (const auto& l : wd.log_lines())
      n += l.level == "WARNING" &&
           l.message == "ZARVO_ORGANIZATION_UUID is not set: equipment the agent creates belongs to no organization.";
    return n;
  };
  EXPECT_EQ(count(a), 1) << a.log_text();
  EXPECT_EQ(count(b), 0) << b.log_text();
}

TEST(StartupGoesOn, UnreadableSettingsFile) {
  Workdir wd;
  own_environment(wd, "x");
  fs::create_directory(wd.path() / "config.txt");  // unreadable even for root
  AgentProcess agent(wd);
  ASSERT_TRUE(eventually([&] { return startup_done(wd); })) << wd.log_text() << agent.out() << agent.err();
  EXPECT_TRUE(agent.running());
  EXPECT_EQ(agent.out().find("Error loading icon"), std::string::npos) << agent.out();
  bool named = false;
  for (const auto& l : wd.log_lines())
    named = named || (l.level == "ERROR" && l.message.starts_with("config.txt cannot be read, going on as without "
                                                                  "settings: ") &&
                      l.message.find((wd.path() / "config.txt").string()) != std::string::npos);
  EXPECT_TRUE(named) << wd.log_text();
  EXPECT_TRUE(fs::is_directory(wd.path() / "config.txt"));
}

TEST(StartupGoesOn, WorkingFolderThatTakesNoCaBundle) {
  Workdir wd;
  own_environment(wd, "x");
  fs::create_directory(wd.path() / "ca_bundle.pem");  // cannot be replaced by a file
  AgentProcess agent(wd);
  ASSERT_TRUE(eventually([&] { return startup_done(wd); })) << wd.log_text() << agent.err();
  const auto lines = wd.log_lines();
  const std::string base = fixture("base.pem").string();
  int warnings = 0;
  for (const auto& l : lines)
    warnings += l.level == "WARNING" && l.message == "The working folder takes no ca_bundle.pem: the blocking calls "
                                                     "trust the base bundle " + base + " alone.";
  EXPECT_EQ(warnings, 1) << wd.log_text();
  EXPECT_TRUE(has_line(lines, "INFO", base)) << "the bundle in use is named";
  EXPECT_FALSE(has_line(lines, "INFO", (wd.path() / "ca_bundle.pem").string()));
}

}  // namespace
}  // namespace zarvo::e2e
