// The log channel: command line, file name and line format, threshold, drain order, the
// storing handler, and whole lines under concurrent writers.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "shell/shared.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "ui/logger.h"

namespace zarvo {
namespace {

using test::slurp;

TEST(CommandLine, Options) {
  struct Case {
    std::vector<const char*> args;
    std::optional<int> exit;
    Level threshold;
  };
  const Case cases[] = {
      {{}, std::nullopt, Level::Info},
      {{"--debug"}, std::nullopt, Level::Debug},
      {{"--log-level", "DEBUG"}, std::nullopt, Level::Debug},
      {{"--log-level=DEBUG"}, std::nullopt, Level::Debug},
      {{"--log-level", "INFO"}, std::nullopt, Level::Info},
      {{"--log-level", "INFO", "--debug"}, std::nullopt, Level::Debug},
      {{"--log-level", "debug"}, 2, Level::Info},
      {{"--log-level", "WARNING"}, 2, Level::Info},
      {{"--log-level"}, 2, Level::Info},
      {{"--verbose"}, 2, Level::Info},
      {{"extra"}, 2, Level::Info},
      {{"-h"}, 0, Level::Info},
      {{"--help"}, 0, Level::Info},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"zarvo-infrakit"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string joined;
    for (auto a : c.args) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    CommandLine cl;
    std::ostringstream out, err;
    auto status = parse_args(static_cast<int>(argv.size()), argv.data(), cl, out, err);
    EXPECT_EQ(status, c.exit);
    if (!c.exit) {
      EXPECT_EQ(cl.threshold, c.threshold);
    }
    if (c.exit == 2) {
      EXPECT_NE(err.str().find("usage:"), std::string::npos);
      EXPECT_NE(err.str().find("error:"), std::string::npos);
    }
    if (c.exit == 0) {
      EXPECT_NE(out.str().find("usage:"), std::string::npos);
    }
  }
}

TEST(LogFile, NameIsTheStartDay) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 3;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(log_file_name(t), "log_03-12-2026.log");

  // Records after midnight still go into the start day's file.
  test::TempDir dir;
  setup_logging(dir.path() / "logs", Level::Info, t);
  log_file_only(Level::Info, "after midnight");
  EXPECT_EQ(log_file_path(), dir.path() / "logs" / "log_03-12-2026.log");
  EXPECT_NE(slurp(log_file_path()).find("after midnight"), std::string::npos);
}

TEST(LogFile, LineFormat) {
  LogRecord r{std::chrono::system_clock::from_time_t(0) + std::chrono::milliseconds(45), Level::Warning, "hello", "logger"};
  std::string line = format_file_line(r);
  // "YYYY-MM-DD HH:MM:SS,mmm - WARNING - hello"
  ASSERT_EQ(line.size(), 23u + std::string(" - WARNING - hello").size());
  EXPECT_EQ(line[10], ' ');
  EXPECT_EQ(line.substr(19, 4), ",045");
  EXPECT_EQ(line.substr(23), " - WARNING - hello");
  std::string view = format_view_line(r);
  EXPECT_EQ(view.substr(19), ",045: WARNING hello");
}

TEST(LogChannel, ThresholdOrderAndCrlf) {
  for (Level threshold : {Level::Info, Level::Debug}) {
    test::LogCapture cap;
    setup_logging(cap.dir() / "logs", threshold);
    log_window(Level::Debug, "quiet");
    log_window(Level::Info, "first");
    log_window(Level::Critical, "second\n");
    log_window(Level::Error, "third");
    poll_messages();
    std::string file = slurp(log_file_path());
    EXPECT_EQ(file.find("quiet") != std::string::npos, threshold == Level::Debug);
    auto a = file.find("INFO - first\r\n"), b = file.find("CRITICAL - second\r\n\r\n"), c = file.find("ERROR - third\r\n");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(c, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    // No bare line feed anywhere.
    for (std::size_t i = 0; i < file.size(); ++i) {
      if (file[i] == '\n') {
        ASSERT_TRUE(i > 0 && file[i - 1] == '\r') << "bare LF at " << i;
      }
    }
    // The store holds what passed, in order; the view sink gets the same records.
    std::lock_guard lock(shared.log_lock);
    ASSERT_EQ(shared.log_storage.size(), threshold == Level::Debug ? 4u : 3u);
    EXPECT_EQ(shared.log_storage.back().message, "third");
  }
}

TEST(LogChannel, FileOnlyRecordsNeverReachTheView) {
  test::LogCapture cap;
  std::vector<std::string> viewed;
  QueueHandler::attach([&](const LogRecord& r) { viewed.push_back(r.message); });
  log_window(Level::Info, "shown");
  log_file_only(Level::Warning, "file only");
  poll_messages();
  QueueHandler::detach();
  log_window(Level::Info, "after detach");
  poll_messages();
  EXPECT_EQ(viewed, std::vector<std::string>{"shown"});
  EXPECT_TRUE(cap.contains("WARNING - file only"));
  std::lock_guard lock(shared.log_lock);
  EXPECT_EQ(shared.log_storage.size(), 2u);
}

TEST(LogChannel, ConcurrentWritersNeverInterleave) {
  test::LogCapture cap;
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log_file_only(Level::Info, "t" + std::to_string(t) + " " + payload);
    });
  for (auto& th : threads) th.join();
  int whole = 0;
  for (const auto& l : cap.lines()) {
    ASSERT_EQ(l.substr(0, 8), "INFO - t") << l.substr(0, 40);
    ASSERT_EQ(l.substr(l.size() - payload.size()), payload);
    ++whole;
  }
  EXPECT_EQ(whole, 8 * 200);
}

TEST(LogChannel, StoreIsBounded) {
  test::LogCapture cap;
  setup_logging(cap.dir() / "logs", Level::Info);
  for (std::size_t i = 0; i < kLogStorageMax + 10; ++i) log_window(Level::Info, std::to_string(i));
  poll_messages();
  std::lock_guard lock(shared.log_lock);
  EXPECT_EQ(shared.log_storage.size(), kLogStorageMax);
  EXPECT_EQ(shared.log_storage.front().message, "10");
}

TEST(LogChannel, SetupFailsWhenTheFolderCannotBeMade) {
  test::TempDir dir;
  std::ofstream(dir.path() / "logs") << "a file where the folder should be";
  EXPECT_THROW(setup_logging(dir.path() / "logs", Level::Info), std::runtime_error);
}

}  // namespace
}  // namespace zarvo
