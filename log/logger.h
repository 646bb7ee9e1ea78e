// The log and notification channels.
//
// Every thread reports through log_window() (queued, drained on the GUI thread every 100 ms
// into the daily log file and the log view), log_file_only() (queued the same way, for the
// file only, never shown in the window) and showNotification() (queued for the notification
// worker). None of the three blocks beyond a short lock, and none fails.
//
// Both log calls take the time of the line when they are called and put it on one queue
// under one lock, so the file holds every line in the order the calls were made, each with
// its own time, and the window shows the same time as the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/queue.h"

namespace zarvo {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
const char* level_name(Level level);

// What log_window() and log_file_only() queue: the text, its level, the time of the call and
// whether the line is for the file only.
struct LogItem {
  std::string text;
  Level level;
  std::chrono::system_clock::time_point time{};
  bool file_only = false;
};

// A record made when an item is logged.
struct LogRecord {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string message;
  std::string logger;  // "logger" for drained items, "root" for log_file_only
};

// `text` with every control character (line breaks, tabs, escape, DEL, ...) written as a
// visible escape ("\n", "\r", "\t", "\x1b"), so that a name from outside cannot start a
// line of its own or forge one in the log. Use it for every outside name put into a log line.
// A text longer than kPrintableMax bytes is cut there (never inside a UTF-8 character) and
// ends in "... (N bytes in all)", so a name of hundreds of MB never reaches the log whole.
// A path of the PC itself is bounded by its file system instead: `max` lets it through whole.
inline constexpr std::size_t kPrintableMax = 4096;
inline constexpr std::size_t kLocalPathMax = 32767 * 3;  // the longest Windows path, in UTF-8
std::string printable(std::string_view text, std::size_t max = kPrintableMax);

// Where a reporting call is written, taken at the call by the default argument of the calls
// below (the compilers' file and line built-ins, which every compiler of the project has;
// std::source_location is missing with clang 14 on this standard library).
struct CallSite {
  const char* file = "";
  unsigned line = 0;
};

// Reporting calls of every subsystem; any thread. Within a pass (LogPassScope), a WARNING or
// worse of one message template is logged at most kLinesPerTemplate times; the template is
// the call site (`where`), or `like` for a helper that logs texts of many call sites.
void log_window(Level level, std::string text, CallSite where = {__builtin_FILE(), __builtin_LINE()});
void log_file_only(Level level, std::string text, CallSite where = {__builtin_FILE(), __builtin_LINE()});
void log_window_like(Level level, std::string_view like, std::string text);
void showNotification(std::string text);

// A pass of the sync, for the log: while one is open, each message template of WARNING and
// worse is written kLinesPerTemplate times at most; the lines beyond are left out and counted,
// and when the pass closes, one line per such template says how many ("... and 999980 more
// like it in this pass, the first of them: <text>") at the level of the first one left out.
// Scopes may nest (the outermost counts); outside one nothing is left out.
inline constexpr int kLinesPerTemplate = 20;
class LogPassScope {
 public:
  LogPassScope();
  ~LogPassScope();
  LogPassScope(const LogPassScope&) = delete;
  LogPassScope& operator=(const LogPassScope&) = delete;
};

// While on, records at WARNING and above are also written to standard error. Turned on before
// start-up; the first drain run, which writes the lines queued during start-up, turns it off.
void set_startup_echo(bool on);

// Log files are kept this many days (ZARVO_LOG_KEEP_DAYS, default 30).
inline constexpr int kDefaultLogKeepDays = 30;
int log_keep_days();

// The log files together are kept within this many MB (ZARVO_LOG_MAX_MB, default 256).
inline constexpr int kDefaultLogMaxMb = 256;
int log_max_mb();

// Removes the files "log_DD-MM-YYYY.log" of `logs_dir` last written more than `keep_days`
// days before `now`, except `keep` (the file in use). Other files are left alone. Returns the
// names removed; a file that cannot be removed is skipped.
std::vector<std::string> remove_old_logs(const std::filesystem::path& logs_dir, int keep_days,
                                         std::filesystem::file_time_type now, const std::filesystem::path& keep);

struct LogPruning {
  std::vector<std::string> by_age, by_size;  // the names removed
  std::uint64_t total_bytes = 0;             // the size of the log files left, `keep` included
};

// remove_old_logs(), then, while the log files of `logs_dir` together pass `max_bytes`, removes
// the one last written longest ago, never `keep`. Only the agent's own "log_DD-MM-YYYY.log"
// files are counted or removed.
LogPruning prune_logs(const std::filesystem::path& logs_dir, int keep_days, std::uint64_t max_bytes,
                      std::filesystem::file_time_type now, const std::filesystem::path& keep);

// The INFO line that tells what a pruning removed ("" when nothing).
std::string pruning_line(const LogPruning& pruning, int keep_days, std::uint64_t max_bytes);

// Log set-up: creates `logs_dir` when missing and opens "log_%d-%m-%Y.log" in it for appending,
// named after the day of `clock`, then prunes the log files by log_keep_days() and
// log_max_mb() (one INFO line says what went). The lines take their times from `clock`; the
// first line of a new day opens that day's file, and the files are pruned again then, and
// whenever they pass log_max_mb() together. Reconfigures anew when called again. Throws
// std::runtime_error when the folder or the file cannot be made.
void setup_logging(const std::filesystem::path& logs_dir, Level threshold, Clock& clock = Clock::real());
std::filesystem::path log_file_path();
Level log_threshold();

// "log_20-12-2026.log" for 20 December 2026.
std::string log_file_name(std::chrono::system_clock::time_point day);

// The drain: writes every queued item to the file, in queue order, and hands those of
// log_window() to "logger" (store and view). The GUI schedules it every 100 ms; it may be
// called from any one thread at a time.
void poll_messages();

// "2026-12-20 20:06:54,123 - INFO - text" (no line break) and the view's
// "2026-12-20 20:06:54,123: INFO text".
std::string format_file_line(const LogRecord& record);
std::string format_view_line(const LogRecord& record);
std::string format_log_time(std::chrono::system_clock::time_point t);

// The log view's store keeps this many records; older ones stay in the log file only.
inline constexpr std::size_t kLogStorageMax = 20000;

// The records of the view's store (the newest kLogStorageMax), oldest first. Any thread.
std::vector<LogRecord> stored_records();

// The texts of showNotification(), in order, for the notification worker.
BlockingQueue<std::string>& notification_channel();

// Called with every WARNING and worse line as it is logged, on the logging thread (the sync
// status notes the pass's problems through it). Must not log.
using ProblemListener = std::function<void(Level, const std::string&)>;
void set_problem_listener(ProblemListener listener);

// Empties the queues and the store (tests).
void clear_log_channels();

// The storing handler of "logger": appends to the view's store and hands the record to the
// attached view without blocking. Used on the GUI thread only.
namespace QueueHandler {
using ViewSink = std::function<void(const LogRecord&)>;
void attach(ViewSink sink);
void detach();
}  // namespace QueueHandler

}  // namespace zarvo
