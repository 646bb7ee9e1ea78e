// Where the fixed settings put the data root and the working folder: the system's defaults,
// and the settings that override them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process_signals.h"
#include "settings/settings.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;

// Sets (or removes) one variable for the life of the object and puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

#ifdef _WIN32
const fs::path kDefaultDataRoot = L"C:\\zarvo-pilot-data";
const char* const kHome = nullptr;
#else
const fs::path kDefaultDataRoot = "/home/driver/zarvo-pilot-data";
const char* const kHome = "/home/driver";
#endif

TEST(Settings, DataRootIsTheSystemsDefaultUnlessTheSettingNamesOne) {
  struct Case {
    const char* what;
    const char* setting;  // ZARVO_DATA_ROOT; nullptr: not set
    fs::path want;
  };
  const Case cases[] = {
      {"not set", nullptr, kDefaultDataRoot},
      {"set but empty", "", kDefaultDataRoot},
      {"set", "D:/site data", fs::path("D:/site data")},
  };
  ScopedVariable home("HOME", kHome);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedVariable root("ZARVO_DATA_ROOT", c.setting);
    const Settings s = load_settings("work");
    EXPECT_EQ(s.data_root, c.want);
    // The machine-control files are looked for below it.
    EXPECT_EQ(s.pathActiveProjectNavi, c.want / "ZARVO-Navi" / "UserConfig.xml");
    EXPECT_EQ(s.pathActiveProjectGeo, c.want / "ZARVO-Geo" / "UserConfig.xml");
  }
}

// The cap of the Retry-After waits reaches every client made from the settings, with the
// settings' clock and the copies' shared record of the service's wish.
TEST(Settings, RetryAfterCapReachesTheClients) {
  struct Case {
    const char* setting;
    double want;
  };
  const Case cases[] = {{nullptr, 120}, {"30", 30}, {"0", 0}, {"-1", 120}, {"2m", 120}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "not set");
    ScopedVariable cap("ZARVO_RETRY_AFTER_MAX", c.setting);
    const Settings s = load_settings("work");
    EXPECT_EQ(s.retry_after_max, c.want);
    const http::Config net = s.http(nullptr);
    EXPECT_EQ(net.pacing.retry_after_max, c.want);
    EXPECT_EQ(net.pacing.clock, s.clock);
    const Settings copy = s;
    EXPECT_EQ(copy.http(nullptr).pacing.busy, net.pacing.busy);
  }
}

TEST(Settings, TheWorkingFolderGivenIsKept) {
  const Settings s = load_settings("some/folder");
  EXPECT_EQ(s.workdir, fs::path("some/folder"));
}

#ifdef _WIN32
TEST(Settings, WithoutAWorkingFolderWindowsWorksInTheProgramsFolder) {
  const Settings s = load_settings(fs::path());
  ASSERT_FALSE(s.workdir.empty());
  EXPECT_EQ(s.workdir, executable_path().parent_path());
  EXPECT_TRUE(fs::is_directory(s.workdir));
}
#endif

}  // namespace
}  // namespace zarvo
