// The log channel: command line, file name and line format, threshold, drain order, the
// storing handler, and whole lines under concurrent writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "log/logger.h"
#include "settings/command_line.h"
#include "settings/settings.h"
#include "support/fake_clock.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace zarvo {
namespace {

using test::slurp;
using namespace std::chrono_literals;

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
      {{"--version"}, 0, Level::Info},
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
    if (c.exit == 0 && std::string_view(c.args[0]) != "--version") {
      EXPECT_NE(out.str().find("usage:"), std::string::npos);
    }
  }
}

TEST(CommandLine, VersionPrintsTheVersion) {
  const char* argv[] = {"zarvo-infrakit", "--version"};
  CommandLine cl;
  std::ostringstream out, err;
  EXPECT_EQ(parse_args(2, argv, cl, out, err), std::optional<int>(0));
  EXPECT_EQ(out.str(), "zarvo-infrakit " + std::string(kAgentVersion) + "\n");
  EXPECT_EQ(err.str(), "");
}

// Every setting the agent reads from the environment is in --help with its default: the names
// are taken from the code that reads them, so a new setting without a help line fails here.
TEST(CommandLine, HelpListsEveryEnvironmentSettingWithItsDefault) {
  const std::string help = help_text();
  std::set<std::string> names;
  for (const char* file : {"settings/settings.cpp", "log/logger.cpp", "main.cpp", "client/http.cpp"}) {
    const std::string code = slurp(std::filesystem::path(ZARVO_SOURCE_DIR) / file);
    ASSERT_FALSE(code.empty()) << file;
    static const std::regex quoted("\"(ZARVO_[A-Z0-9_]+)\"");
    for (std::sregex_iterator it(code.begin(), code.end(), quoted), end; it != end; ++it) names.insert((*it)[1]);
  }
  ASSERT_TRUE(names.count("ZARVO_MASS_DELETE_MAX"));
  ASSERT_TRUE(names.count("ZARVO_LOG_KEEP_DAYS"));
  for (const std::string& name : names) {
    const auto at = help.find("  " + name + "\n");
    ASSERT_NE(at, std::string::npos) << name << " is not in --help";
    const auto line_end = help.find('\n', help.find('\n', at) + 1);
    EXPECT_NE(help.substr(at, line_end - at).find("(default: "), std::string::npos) << name;
  }
  for (const char* option : {"--help", "--version", "--debug", "--log-level"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
}

TEST(LogFile, NameIsTheDay) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 3;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(log_file_name(t), "log_03-12-2026.log");
  EXPECT_EQ(log_file_name(t + std::chrono::minutes(1)), "log_04-12-2026.log");
}

// The injectable clock of the log, put five seconds before its next local midnight.
struct BeforeMidnight {
  test::FakeClock clock;
  BeforeMidnight() {
    const std::time_t now = std::chrono::system_clock::to_time_t(clock.now());
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    ++tm.tm_mday;
    tm.tm_isdst = -1;
    const auto midnight = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    clock.sleep(std::chrono::duration<double>(midnight - clock.now()).count() - 5.0);
  }
  // The log takes the real clock again before this one goes.
  ~BeforeMidnight() { setup_logging(elsewhere.path() / "logs", Level::Info); }
  test::TempDir elsewhere;
  // A log file's time as old as `age` by this clock.
  std::filesystem::file_time_type aged(std::chrono::system_clock::duration age) {
    return std::filesystem::file_time_type::clock::now() +
           std::chrono::duration_cast<std::filesystem::file_time_type::duration>(clock.now() - age -
                                                                                 std::chrono::system_clock::now());
  }
};

// A process that runs past midnight writes the new day's lines into the new day's file, and
// prunes by age then (not only at start). The file of the day before stays.
TEST(LogFile, ANewFileBeginsAtMidnight) {
  test::LogCapture cap;
  BeforeMidnight fake;
  const auto logs = cap.dir() / "logs";
  std::filesystem::create_directories(logs);
  // 30 days old less 2.5 s: kept at start, gone at midnight (5.5 s later). Whole seconds apart
  // from the limit both times: some file systems keep file times in whole seconds.
  test::spit(logs / "log_01-01-2020.log", "old");
  std::filesystem::last_write_time(logs / "log_01-01-2020.log", fake.aged(std::chrono::hours(24 * 30) - 2500ms));
  const std::string day1 = log_file_name(fake.clock.now()), day2 = log_file_name(fake.clock.now() + 6s);
  ASSERT_NE(day1, day2);

  setup_logging(logs, Level::Info, fake.clock);
  log_window(Level::Info, "before midnight");
  poll_messages();
  EXPECT_TRUE(std::filesystem::exists(logs / "log_01-01-2020.log"));
  fake.clock.sleep(5.5);
  log_file_only(Level::Warning, "after midnight");
  log_window(Level::Info, "and on");
  poll_messages();

  const std::string first = slurp(logs / day1), second = slurp(logs / day2);
  EXPECT_NE(first.find(" - INFO - before midnight\r\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("after midnight"), std::string::npos) << first;
  // The lines of the new day: the clock's time, the file's line format and CR LF.
  static const std::regex lines(
      "\\d{4}-\\d\\d-\\d\\d 00:00:00,\\d{3} - WARNING - after midnight\r\n"
      "\\d{4}-\\d\\d-\\d\\d 00:00:00,\\d{3} - INFO - and on\r\n"
      "\\d{4}-\\d\\d-\\d\\d 00:00:00,\\d{3} - INFO - Removed 1 log files older than 30 days\\.\r\n");
  EXPECT_TRUE(std::regex_match(second, lines)) << second;
  EXPECT_FALSE(std::filesystem::exists(logs / "log_01-01-2020.log"));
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
    const std::vector<LogRecord> stored = stored_records();
    ASSERT_EQ(stored.size(), threshold == Level::Debug ? 4u : 3u);
    EXPECT_EQ(stored.back().message, "third");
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
  EXPECT_EQ(stored_records().size(), 2u);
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

// Lines of three threads of one pass (the driver, a transfer task, a file worker), each mixing
// window lines and file-only lines: in the file, every line carries the time of its own call,
// the times never go back, and each thread's lines keep their order. A file-only line never
// overtakes a window line queued before it; the window shows the same time as the file.
TEST(LogChannel, LinesOfThreeThreadsKeepTheirOrderAndTheirOwnTimes) {
  test::LogCapture cap;
  setup_logging(cap.dir() / "logs", Level::Info);
  using clock = std::chrono::system_clock;
  struct Call {
    std::string text;
    clock::time_point before, after;
  };
  constexpr int kPerThread = 30;
  std::vector<Call> calls[3];
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Call c{"t" + std::to_string(t) + " line " + std::to_string(i), clock::now(), {}};
        if (i % 3 == t % 3) log_file_only(Level::Info, c.text);
        else log_window(Level::Info, c.text);
        c.after = clock::now();
        calls[t].push_back(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  for (auto& th : threads) th.join();
  std::vector<std::string> viewed;
  QueueHandler::attach([&](const LogRecord& r) { viewed.push_back(format_view_line(r)); });
  poll_messages();  // one drain run takes all of them, long after the calls
  QueueHandler::detach();

  // "YYYY-MM-DD HH:MM:SS,mmm - INFO - tN line I"
  const std::string file = slurp(log_file_path());
  std::istringstream in(file);
  std::string line, previous_time;
  int next[3] = {0, 0, 0};
  std::size_t lines = 0;
  for (; std::getline(in, line); ++lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string time = line.substr(0, 23), text = line.substr(std::string("YYYY-MM-DD HH:MM:SS,mmm - INFO - ").size());
    const int t = text[1] - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, 3);
    ASSERT_LT(next[t], kPerThread) << line;
    const Call& c = calls[t][static_cast<std::size_t>(next[t]++)];
    EXPECT_EQ(text, c.text) << "thread " << t << " out of order";
    // The time is that of the call, to the millisecond, not that of the drain.
    EXPECT_GE(time, format_log_time(c.before).substr(0, 23)) << line;
    EXPECT_LE(time, format_log_time(c.after).substr(0, 23)) << line;
    EXPECT_GE(time, previous_time) << "time goes back at " << line;
    previous_time = time;
  }
  EXPECT_EQ(lines, 3u * kPerThread);
  // The window got the window lines with the same time as the file.
  ASSERT_FALSE(viewed.empty());
  for (const std::string& v : viewed) {
    const std::string as_file = v.substr(0, 23) + " - INFO - " + v.substr(std::string("YYYY-MM-DD HH:MM:SS,mmm: INFO ").size());
    EXPECT_NE(file.find(as_file + "\r\n"), std::string::npos) << v;
  }
}

TEST(LogFile, OldLogFilesAreRemovedAtStart) {
  test::TempDir dir;
  const auto logs = dir.path() / "logs";
  std::filesystem::create_directories(logs);
  const auto now = std::filesystem::file_time_type::clock::now();
  struct File {
    const char* name;
    int age_days;
    bool removed;
  };
  const File files[] = {
      {"log_01-10-2026.log", 40, true},
      {"log_20-11-2026.log", 31, true},
      {"log_25-11-2026.log", 29, false},
      {"log_21-12-2026.log", 0, false},
      {"notes.txt", 400, false},           // not a log file of the agent
      {"log_old-copy.log", 400, false},    // nor this
  };
  for (const File& f : files) {
    test::spit(logs / f.name, "x");
    std::filesystem::last_write_time(logs / f.name, now - std::chrono::hours(24) * f.age_days - std::chrono::minutes(1));
  }
  // The file in use is kept whatever its age (a process running for weeks writes into it).
  test::spit(logs / "log_01-01-2026.log", "in use");
  std::filesystem::last_write_time(logs / "log_01-01-2026.log", now - std::chrono::hours(24) * 400);
  auto removed = remove_old_logs(logs, 30, now, logs / "log_01-01-2026.log");
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"log_01-10-2026.log", "log_20-11-2026.log"}));
  for (const File& f : files) EXPECT_EQ(std::filesystem::exists(logs / f.name), !f.removed) << f.name;
  EXPECT_TRUE(std::filesystem::exists(logs / "log_01-01-2026.log"));
}

TEST(LogFile, KeepDaysAndMaxMbComeFromTheEnvironment) {
  struct Case {
    const char* value;
    int days, mb;
  };
  const Case cases[] = {{nullptr, 30, 256}, {"7", 7, 7}, {"0", 30, 256}, {"-3", 30, 256},
                        {"ten", 30, 256},   {"", 30, 256}, {"2048", 2048, 2048}};
  for (const Case& c : cases) {
    for (const char* name : {"ZARVO_LOG_KEEP_DAYS", "ZARVO_LOG_MAX_MB"}) {
      if (c.value) setenv(name, c.value, 1);
      else unsetenv(name);
    }
    EXPECT_EQ(log_keep_days(), c.days) << (c.value ? c.value : "unset");
    EXPECT_EQ(log_max_mb(), c.mb) << (c.value ? c.value : "unset");
  }
  unsetenv("ZARVO_LOG_KEEP_DAYS");
  unsetenv("ZARVO_LOG_MAX_MB");
}

// The log files together stay within ZARVO_LOG_MAX_MB: at start and while running, the files
// last written longest ago go first, never the one in use, and other files of the folder are
// neither counted nor removed. A file in use that alone passes the limit is kept, and the
// files are not looked at again at every further line.
TEST(LogFile, FilesAreKeptWithinTheirSizeOldestFirst) {
  test::LogCapture cap;
  const auto logs = cap.dir() / "logs";
  const auto now = std::filesystem::file_time_type::clock::now();
  const std::string k400(400 * 1024, 'x');
  struct File {
    const char* name;
    int age_days;
  };
  // By time of writing, not by the day of the name.
  const File files[] = {{"log_05-01-2020.log", 3}, {"log_01-01-2020.log", 2}, {"log_09-01-2020.log", 1}};
  for (const File& f : files) {
    test::spit(logs / f.name, k400);
    std::filesystem::last_write_time(logs / f.name, now - std::chrono::hours(24) * f.age_days);
  }
  test::spit(logs / "notes.txt", std::string(2 * 1024 * 1024, 'n'));
  auto present = [&] {
    std::vector<std::string> names;
    for (const File& f : files)
      if (std::filesystem::exists(logs / f.name)) names.push_back(f.name);
    return names;
  };
  auto prune_lines = [&] {
    int n = 0;
    for (const std::string& m : cap.messages()) n += m.starts_with("Removed ") && m.find(" MB.") != std::string::npos;
    return n;
  };

  setenv("ZARVO_LOG_MAX_MB", "1", 1);
  setup_logging(logs, Level::Info);
  unsetenv("ZARVO_LOG_MAX_MB");
  poll_messages();
  // 1.2 MB of logs at start: the oldest goes.
  EXPECT_EQ(present(), (std::vector<std::string>{"log_01-01-2020.log", "log_09-01-2020.log"}));
  EXPECT_TRUE(cap.contains("INFO - Removed 1 log files, the oldest, to keep the logs within 1 MB."));

  // 300 KB more in the file in use: the next oldest goes once the files pass 1 MB.
  const std::string line(1000, 'y');
  for (int i = 0; i < 300; ++i) log_file_only(Level::Info, line);
  poll_messages();
  EXPECT_EQ(present(), (std::vector<std::string>{"log_09-01-2020.log"}));
  EXPECT_EQ(prune_lines(), 2);

  // The file in use alone passes the limit: the last other file goes, the file in use stays,
  // and one look was all.
  for (int i = 0; i < 1200; ++i) log_file_only(Level::Info, line);
  poll_messages();
  EXPECT_EQ(present(), std::vector<std::string>{});
  EXPECT_EQ(prune_lines(), 3);
  EXPECT_GT(std::filesystem::file_size(log_file_path()), 1024u * 1024u);
  EXPECT_TRUE(std::filesystem::exists(logs / "notes.txt"));
}

TEST(LogChannel, StoreIsBounded) {
  test::LogCapture cap;
  setup_logging(cap.dir() / "logs", Level::Info);
  for (std::size_t i = 0; i < kLogStorageMax + 10; ++i) log_window(Level::Info, std::to_string(i));
  poll_messages();
  const std::vector<LogRecord> stored = stored_records();
  EXPECT_EQ(stored.size(), kLogStorageMax);
  EXPECT_EQ(stored.front().message, "10");
}

TEST(LogChannel, SetupFailsWhenTheFolderCannotBeMade) {
  test::TempDir dir;
  std::ofstream(dir.path() / "logs") << "a file where the folder should be";
  EXPECT_THROW(setup_logging(dir.path() / "logs", Level::Info), std::runtime_error);
}

// A flood of one warning: each template is written 20 times in a pass, then counted once at
// its end; another template and the time outside a pass are not held back.
TEST(LogFlood, OneTemplateIsWrittenTwentyTimesPerPassThenCounted) {
  test::LogCapture cap;
  {
    const LogPassScope pass;
    for (int i = 0; i < 1000000; ++i) log_window(Level::Warning, "same name " + std::to_string(i));
    for (int i = 0; i < 3; ++i) log_file_only(Level::Error, "other " + std::to_string(i));
    {
      const LogPassScope nested;  // an inner scope neither resets nor closes the pass
      log_window(Level::Info, "info lines are never held back");
    }
    for (int i = 0; i < 25; ++i) log_window_like(Level::Error, "template {P}", "rule line " + std::to_string(i));
  }
  for (int i = 0; i < 30; ++i) log_window(Level::Warning, "outside a pass");
  const std::vector<std::string> lines = cap.lines();
  const auto count = [&](const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_EQ(count("WARNING - same name "), 20);
  EXPECT_TRUE(cap.contains("WARNING - same name 19"));
  EXPECT_EQ(count("ERROR - other "), 3);
  EXPECT_EQ(count("ERROR - rule line "), 20);
  EXPECT_EQ(count("WARNING - outside a pass"), 30);
  EXPECT_TRUE(cap.contains("INFO - info lines are never held back"));
  EXPECT_TRUE(cap.contains("WARNING - ... and 999980 more like it in this pass, the first of them: same name 20"));
  EXPECT_TRUE(cap.contains("ERROR - ... and 5 more like it in this pass, the first of them: rule line 20"));
  EXPECT_EQ(count("ERROR - ... and"), 1);
  // A new pass starts counting anew.
  {
    const LogPassScope pass;
    for (int i = 0; i < 21; ++i) log_window(Level::Warning, "next pass");
  }
  EXPECT_EQ(count("WARNING - next pass"), 0);  // lines() read before the pass
  const std::vector<std::string> after = cap.lines();
  EXPECT_EQ(std::count(after.begin(), after.end(), "WARNING - next pass"), 20);
  EXPECT_EQ(std::count(after.begin(), after.end(),
                       "WARNING - ... and 1 more like it in this pass, the first of them: next pass"),
            1);
}

TEST(LogFlood, OutsideNamesAreCutToFourKiB) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string mb(1 << 20, 'n');
  // "ä" is two bytes: the cut after 4093 bytes would split one, so it comes after 4092.
  std::string umlauts;
  for (int i = 0; i < 3000; ++i) umlauts += "\xc3\xa4";
  std::string cut_umlauts;
  for (int i = 0; i < 2046; ++i) cut_umlauts += "\xc3\xa4";
  const Case cases[] = {
      {std::string(4096, 'a'), std::string(4096, 'a')},
      {mb, std::string(4093, 'n') + "... (1048576 bytes in all)"},
      {umlauts, cut_umlauts + "... (6000 bytes in all)"},
      {"a\nb", "a\\nb"},
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.text), c.expected) << c.text.size();
  test::LogCapture cap;
  log_window(Level::Warning, "cloud name " + printable(mb));
  const std::vector<std::string> lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 4200u);
  ASSERT_FALSE(stored_records().empty());
  EXPECT_EQ(stored_records().back().message, lines[0].substr(std::string("WARNING - ").size()));
}

#ifndef _WIN32
TEST(LogFile, FolderAndFileAreTheUsersOnly) {
  test::TempDir dir;
  namespace fs = std::filesystem;
  // An earlier version left both readable by everyone.
  fs::create_directories(dir.path() / "logs");
  fs::permissions(dir.path() / "logs", fs::perms(0755));
  test::FakeClock clock;
  const fs::path file = dir.path() / "logs" / log_file_name(clock.now());
  std::ofstream(file) << "old line\r\n";
  fs::permissions(file, fs::perms(0644));
  setup_logging(dir.path() / "logs", Level::Info, clock);
  EXPECT_EQ(fs::status(dir.path() / "logs").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
  EXPECT_EQ(slurp(file), "old line\r\n");
  setup_logging(dir.path() / "fresh", Level::Info, clock);
  EXPECT_EQ(fs::status(dir.path() / "fresh").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(log_file_path()).permissions(), fs::perms(0600));
}
#endif

}  // namespace
}  // namespace zarvo
