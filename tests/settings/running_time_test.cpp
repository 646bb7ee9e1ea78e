// The agent's running time: advanced by the monotonic clock alone, stored once per pass, and
// carried over a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "settings/running_time.h"
#include "support/fake_clock.h"
#include "support/fault_env.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class RunningTimeTest : public ::testing::Test {
 protected:
  nlohmann::json stored() { return nlohmann::json::parse(test::slurp(file)); }

  test::LogCapture log;
  test::TempDir dir;
  test::FakeClock clock;
  fs::path file = dir.path() / kRunningTimeFile;
};

TEST_F(RunningTimeTest, CountsRunningTimeAndPassesWhateverTheWallClockSays) {
  RunningTime running;
  EXPECT_EQ(running.begin_pass(file, clock), 1u);
  EXPECT_EQ(stored(), (nlohmann::json{{"seconds", 0}, {"passes", 1}}));

  clock.sleep(90);
  clock.set_now(clock.now() - hours(24 * 60));  // the PC's clock is set 60 days back
  EXPECT_EQ(running.seconds(clock), 90);
  EXPECT_EQ(running.begin_pass(file, clock), 2u);
  clock.set_now(clock.now() + hours(24 * 60));
  EXPECT_EQ(running.seconds(clock), 90);
  EXPECT_EQ(stored(), (nlohmann::json{{"seconds", 90}, {"passes", 2}}));

  // Between passes nothing is written.
  clock.sleep(30);
  EXPECT_EQ(running.seconds(clock), 120);
  EXPECT_EQ(stored()["seconds"], 90);

  // A restart goes on from the file: the time since the last pass began is lost, never added.
  RunningTime restarted;
  EXPECT_EQ(restarted.begin_pass(file, clock), 3u);
  clock.sleep(10);
  EXPECT_EQ(restarted.seconds(clock), 100);
}

TEST_F(RunningTimeTest, ADamagedFileStartsFromZeroWithOneWarning) {
  for (const char* text : {"{\"seconds\": 12", "[1, 2]", "{\"seconds\": -5, \"passes\": 1}",
                           "{\"seconds\": 5, \"passes\": \"many\"}"}) {
    SCOPED_TRACE(text);
    test::spit(file, text);
    RunningTime running;
    EXPECT_EQ(running.begin_pass(file, clock), 1u);
    EXPECT_EQ(running.seconds(clock), 0);
    const auto lines = log.messages();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("running_time: " + file.string() + " cannot be read (", 0), 0u) << lines.back();
    EXPECT_EQ(stored(), (nlohmann::json{{"seconds", 0}, {"passes", 1}}));
  }
}

TEST_F(RunningTimeTest, AFailedWriteKeepsTheFileAndTheCountInMemory) {
  RunningTime first;
  first.begin_pass(file, clock);
  clock.sleep(50);
  first.begin_pass(file, clock);

  test::FaultEnv env;
  env.fail_after_bytes(0);  // the disk is full
  RunningTime running;
  EXPECT_EQ(running.begin_pass(file, clock, env), 3u);
  clock.sleep(5);
  EXPECT_EQ(running.begin_pass(file, clock, env), 4u);
  EXPECT_EQ(running.seconds(clock), 55);
  EXPECT_EQ(stored(), (nlohmann::json{{"seconds", 50}, {"passes", 2}}));
  int warnings = 0;
  for (const auto& l : log.lines()) warnings += l.rfind("WARNING - running_time: ", 0) == 0;
  EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace zarvo
