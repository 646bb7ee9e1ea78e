// The command line of the built agent: what stops it at once, and the log threshold.
#include <thread>

#include <gtest/gtest.h>

#include "agent_process.h"

namespace zarvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RefusedCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  bool usage_on_stdout;     // -h: usage on standard output; errors: on standard error
  std::string err_message;  // part of the error line ("" for none)
};
// The case by its name in test listings (not as a dump of its bytes).
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class CommandLineStops : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(CommandLineStops, BeforeAnythingElse) {
  const auto& c = GetParam();
  Workdir wd;
  wd.env["ZARVO_BASE_URL"] = "http://127.0.0.1:9/kuura";
  AgentProcess agent(wd, c.args);
  auto status = agent.wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, c.status);
  const std::string usage_stream = c.usage_on_stdout ? agent.out() : agent.err();
  EXPECT_NE(usage_stream.find("usage: "), std::string::npos) << usage_stream;
  if (!c.err_message.empty()) {
    EXPECT_NE(agent.err().find(c.err_message), std::string::npos) << agent.err();
  }
  if (c.usage_on_stdout) {
    EXPECT_EQ(agent.err(), "");
  }
  // Nothing else happened: no log folder, no lock, no bundle.
  EXPECT_FALSE(fs::exists(wd.path() / "logs"));
  EXPECT_FALSE(fs::exists(wd.path() / "ca_bundle.pem"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineStops,
    ::testing::Values(RefusedCase{"LowerCaseLevel", {"--log-level", "debug"}, 2, false, "invalid choice: 'debug'"},
                      RefusedCase{"UnknownLevel", {"--log-level", "WARNING"}, 2, false, "invalid choice"},
                      RefusedCase{"LevelWithoutValue", {"--log-level"}, 2, false, "expected one argument"},
                      RefusedCase{"UnknownOption", {"--verbose"}, 2, false, "unrecognized arguments: --verbose"},
                      RefusedCase{"ShortHelp", {"-h"}, 0, true, ""},
                      RefusedCase{"LongHelp", {"--help"}, 0, true, ""}),
    [](const auto& info) { return info.param.name; });

struct ThresholdCase {
  std::string name;
  std::vector<std::string> args;
  bool debug_lines;
};
// The case by its name in test listings (not as a dump of its bytes).
void PrintTo(const ThresholdCase& c, std::ostream* os) { *os << c.name; }

class Threshold : public ::testing::TestWithParam<ThresholdCase> {};

bool any_debug(const Workdir& wd) {
  for (const auto& l : wd.log_lines())
    if (l.level == "DEBUG") return true;
  return false;
}

// Without a notification service every toast is dropped with a DEBUG line; the first toast
// comes with the first sign-in attempt, before its "Sleep for 30 sec.".
TEST_P(Threshold, DebugLinesPassOnlyWhenAsked) {
  const auto& c = GetParam();
  Workdir wd;
  wd.env["ZARVO_BASE_URL"] = "http://127.0.0.1:9/kuura";
  AgentProcess agent(wd, c.args);
  if (c.debug_lines) {
    EXPECT_TRUE(eventually([&] { return any_debug(wd); })) << wd.log_text();
  } else {
    ASSERT_TRUE(eventually([&] { return has_line(wd.log_lines(), "INFO", "Sleep for 30 sec."); })) << wd.log_text();
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(any_debug(wd)) << wd.log_text();
    EXPECT_TRUE(has_line(wd.log_lines(), "INFO", "Infrakit App: [1.1.0.18.6]"));
  }
  EXPECT_TRUE(agent.running());
}

INSTANTIATE_TEST_SUITE_P(Cases, Threshold,
                         ::testing::Values(ThresholdCase{"Default", {}, false},
                                           ThresholdCase{"LevelInfo", {"--log-level", "INFO"}, false},
                                           ThresholdCase{"DebugSwitch", {"--debug"}, true},
                                           ThresholdCase{"LevelDebug", {"--log-level", "DEBUG"}, true},
                                           ThresholdCase{"SwitchBeatsLevel", {"--log-level", "INFO", "--debug"}, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zarvo::e2e
