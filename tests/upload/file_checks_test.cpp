// The file reads and the stability check of the upload, with the clock faked.
#include <gtest/gtest.h>

#include <functional>

#include <chrono>
#include <fstream>

#include "client/upload.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Returns the path so a call can be nested in another or used to initialise a member. The
// temporary stream closes at the end of its statement, so the bytes are written out before the
// caller reads size or time.
fs::path write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

// Sets the file's modification time to `sec` seconds plus `nanos` since the epoch.
void set_mtime(const fs::path& p, std::int64_t sec, std::int64_t nanos = 0) {
#ifdef _WIN32
  // std::filesystem sets whole seconds here; the file itself keeps 100 ns steps.
  const std::int64_t ticks = sec * 10000000LL + nanos / 100 + 116444736000000000LL;
  // FILETIME takes the 64-bit count of 100 ns steps as two 32-bit halves, low half first.
  const FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
  // The backup flag lets this open folders as well as files, and the sharing modes let the time be
  // set while another handle is open.
  HANDLE h = CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const bool set = h != INVALID_HANDLE_VALUE && SetFileTime(h, nullptr, &ft, &ft);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!set) throw fs::filesystem_error("cannot set the modification time", p, std::make_error_code(std::errc::io_error));
#else
  // The epoch of file_clock is left to the library, so the time is built on the system clock and
  // converted.
  const sys_time<nanoseconds> t{seconds(sec) + nanoseconds(nanos)};
  fs::last_write_time(p, file_clock::from_sys(t));
#endif
}

// With 999'999'999 ns the result must still be 1700000000; rounding would give 1700000001.
TEST(ModifyDate, CutsFractionsTowardZero) {
  test::TempDir dir;
  const auto file = write_file(dir.path() / "a.xml", "x");
  const struct {
    std::int64_t sec, nanos;
  } cases[] = {{1700000000, 0}, {1700000000, 400'000'000}, {1700000000, 999'999'999}, {1, 500'000'000}};
  for (const auto& c : cases) {
    set_mtime(file, c.sec, c.nanos);
    EXPECT_EQ(modify_date(file), c.sec) << c.sec << "." << c.nanos;
    EXPECT_EQ(async_modify_date(file).get(), c.sec);
  }
}

// The call that makes the future stands outside EXPECT_THROW, so the error has to wait for get().
TEST(ModifyDate, MissingFileThrowsAlsoThroughTheFuture) {
  test::TempDir dir;
  EXPECT_THROW(modify_date(dir.path() / "gone"), fs::filesystem_error);
  auto f = async_modify_date(dir.path() / "gone");
  EXPECT_THROW(f.get(), fs::filesystem_error);
  EXPECT_THROW(getSize(dir.path() / "gone"), fs::filesystem_error);
}

TEST(GetSize, CountsBytes) {
  test::TempDir dir;
  EXPECT_EQ(getSize(write_file(dir.path() / "e", "")), 0u);
  EXPECT_EQ(getSize(write_file(dir.path() / "b", std::string(70000, '\0'))), 70000u);
}

// The attempt number counts from 0 while the log counts from 1. The wait is 2 to the power of the
// attempt, capped at 10: attempt 3 waits 8, attempt 4 would wait 16 and waits 10.
TEST(ExponentialBackoff, WaitsDoubleUpToTenAndLogsToTheFile) {
  test::LogCapture log;
  test::FakeClock clk;
  const struct {
    int attempt;
    double wait;
    const char* line;
  } cases[] = {
      {0, 1, "INFO - Waiting 1 sec. (attempt 1)"},   {1, 2, "INFO - Waiting 2 sec. (attempt 2)"},
      {2, 4, "INFO - Waiting 4 sec. (attempt 3)"},   {3, 8, "INFO - Waiting 8 sec. (attempt 4)"},
      {4, 10, "INFO - Waiting 10 sec. (attempt 5)"}, {9, 10, "INFO - Waiting 10 sec. (attempt 10)"},
  };
  std::vector<double> expected;
  for (const auto& c : cases) {
    exponential_backoff(c.attempt, clk);
    expected.push_back(c.wait);
    EXPECT_TRUE(log.contains(c.line)) << c.line;
  }
  EXPECT_EQ(clk.sleeps(), expected);
}

struct StabilityFixture : ::testing::Test {
  test::LogCapture log;
  test::FakeClock clk;
  test::TempDir dir;
  // Needs dir declared above it, since members are initialised in declaration order.
  fs::path file = write_file(dir.path() / "plan.xml", "<a/>");
  std::int64_t mtime = 1700000000;

  // The file is touched during the first `changes` waits.
  void change_during_first(int changes) {
    set_mtime(file, mtime);
    // The counter n lives in the hook and starts at 0 with each new hook. With changes = 2, the
    // first two waits set the time to 1700000001 and 1700000002, and later waits leave the file
    // alone.
    clk.hook = [this, changes, n = 0](const test::Pause&) mutable {
      if (n++ < changes) set_mtime(file, ++mtime);
    };
  }
  std::vector<std::string> with(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : log.lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
};

TEST_F(StabilityFixture, StableFileNeedsOneWait) {
  change_during_first(0);
  EXPECT_TRUE(ensure_file_stability(file, clk));
  EXPECT_EQ(clk.sleeps(), std::vector<double>{1});
  EXPECT_TRUE(log.contains("INFO - File " + file.string() + " stabil."));
  EXPECT_TRUE(with("WARNING").empty());
}

// The waits of 1 and 2 seconds each end in a change and a warning; the third, of 4, finds the file
// unchanged.
TEST_F(StabilityFixture, SettlesAfterTwoChanges) {
  change_during_first(2);
  EXPECT_TRUE(ensure_file_stability(file, clk));
  EXPECT_EQ(clk.sleeps(), (std::vector<double>{1, 2, 4}));
  EXPECT_EQ(with("WARNING"), (std::vector<std::string>{
                                 "WARNING - File " + file.string() + " has changed in meantime 1.",
                                 "WARNING - File " + file.string() + " has changed in meantime 2.",
                             }));
}

// 100 changes outlast the five checks, so every one fails, and the waits add up to 1 + 2 + 4 + 8 +
// 10 = 25 seconds.
TEST_F(StabilityFixture, KeepsChangingGivesUpAfterFiveChecks) {
  change_during_first(100);
  EXPECT_FALSE(ensure_file_stability(file, clk));
  EXPECT_EQ(clk.sleeps(), (std::vector<double>{1, 2, 4, 8, 10}));
  EXPECT_EQ(clk.elapsed(), 25);
  EXPECT_EQ(with("WARNING").size(), 5u);
  EXPECT_EQ(with("WARNING").back(), "WARNING - File " + file.string() + " has changed in meantime 5.");
  EXPECT_EQ(with("ERROR"),
            std::vector<std::string>{"ERROR - File " + file.string() + " is not stabil after 5 attempts."});
  EXPECT_TRUE(with("INFO - File").empty());
}

// A file written on within one second keeps its whole-second time: the size and the time's
// fraction still show the change.
TEST_F(StabilityFixture, ChangeWithinOneSecondIsSeen) {
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"grown, time put back", [this] {
         // Appending moves the time by itself, so it is put back afterwards; only the growth from
         // 4 to 8 bytes is then left to notice.
         std::ofstream(file, std::ios::app) << "<b/>";
         set_mtime(file, mtime, 100);
       }},
      {"same size, time moved by a fraction", [this] { set_mtime(file, mtime, 600000000); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_mtime(file, mtime, 100);
    clk.hook = [&c, n = 0](const test::Pause&) mutable {
      // Changing the file at the first wait only lets the second check succeed, hence one warning
      // per case.
      if (n++ == 0) c.change();
    };
    // The log keeps the lines of earlier cases, so only the difference counts.
    const auto warnings = with("WARNING").size();
    EXPECT_TRUE(ensure_file_stability(file, clk));
    EXPECT_EQ(with("WARNING").size() - warnings, 1u);
  }
}

// The file is there for the reading before the wait and gone for the one after; the error must
// reach the caller, not count as one more change.
TEST_F(StabilityFixture, FileVanishingDuringTheWaitThrows) {
  clk.hook = [this](const test::Pause&) { fs::remove(file); };
  EXPECT_THROW(ensure_file_stability(file, clk), fs::filesystem_error);
}

}  // namespace
}  // namespace zarvo
