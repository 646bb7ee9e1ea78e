// The built agent takes its field settings from the user's environment file, the process
// environment winning over it, and names a bad line of the file without failing to start.
#include <fstream>

#include <gtest/gtest.h>

#include "agent_process.h"

namespace zarvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FieldSettings, FileFillsInWhatTheEnvironmentLacks) {
  struct Case {
    const char* name;
    const char* env_base_url;  // nullptr: not in the environment
    const char* probed_host;   // the host the start-up probe names
  };
  const Case cases[] = {
      {"from the file", nullptr, "127.0.0.2"},
      {"the environment wins", "http://127.0.0.1:9/kuura", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workdir wd;
    if (c.env_base_url) wd.env["ZARVO_BASE_URL"] = c.env_base_url;
    const fs::path file = fs::path(wd.env["XDG_CONFIG_HOME"]) / "zarvo-infrakit" / "environment";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "# field settings\n"
                           "\n"
                           "ZARVO_BASE_URL=http://127.0.0.2:9/kuura\n"
                           "this line is bad\n";
    AgentProcess agent(wd);
    const std::string probe = std::string(c.probed_host) + " → Error:";
    auto probed = [&] {
      for (const auto& l : wd.log_lines())
        if (l.level == "ERROR" && l.message.starts_with(probe)) return true;
      return false;
    };
    ASSERT_TRUE(eventually(probed)) << wd.log_text() << agent.err();
    EXPECT_TRUE(has_line(wd.log_lines(), "WARNING",
                         "Field settings file " + file.string() +
                             ", line 4: no \"=\" (lines are NAME=value); the line is ignored"))
        << wd.log_text();
    EXPECT_TRUE(agent.running());
  }
}

}  // namespace
}  // namespace zarvo::e2e
