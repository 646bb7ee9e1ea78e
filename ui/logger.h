// The log and notification channels.
//
// Every thread reports through log_window() (queued, drained on the GUI thread every 100 ms
// into the daily log file and the log view), log_file_only() (straight to the file, never
// shown in the window) and showNotification() (queued for the notification worker). None of
// the three blocks beyond a short lock, and none fails.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
const char* level_name(Level level);

// What log_window() queues.
struct LogItem {
  std::string text;
  Level level;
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
std::string printable(std::string_view text);

// Reporting calls of every subsystem; any thread.
void log_window(Level level, std::string text);
void log_file_only(Level level, std::string text);
void showNotification(std::string text);

// Command line. Returns the exit status when the program must stop at once (0 for -h/--help,
// 2 for a bad option, after writing usage and the error to `err`), or nothing to go on.
struct CommandLine {
  Level threshold = Level::Info;
};
std::optional<int> parse_args(int argc, const char* const* argv, CommandLine& out, std::ostream& std_out,
                              std::ostream& std_err);

// Log set-up: creates `logs_dir` when missing and opens "log_%d-%m-%Y.log" in it (name from
// `start`, fixed for the life of the process) for appending. Reconfigures anew when called
// again. Throws std::runtime_error when the folder or the file cannot be made.
void setup_logging(const std::filesystem::path& logs_dir, Level threshold,
                   std::chrono::system_clock::time_point start = std::chrono::system_clock::now());
std::filesystem::path log_file_path();
Level log_threshold();

// "log_20-12-2026.log" for 20 December 2026.
std::string log_file_name(std::chrono::system_clock::time_point day);

// The drain: logs every queued item through "logger", in queue order. The GUI schedules it
// every 100 ms; it may be called from any one thread at a time.
void poll_messages();

// "2026-12-20 20:06:54,123 - INFO - text" (no line break) and the view's
// "2026-12-20 20:06:54,123: INFO text".
std::string format_file_line(const LogRecord& record);
std::string format_view_line(const LogRecord& record);
std::string format_log_time(std::chrono::system_clock::time_point t);

// The storing handler of "logger": appends to shared.log_storage under log_lock and hands the
// record to the attached view without blocking. Used on the GUI thread only.
namespace QueueHandler {
using ViewSink = std::function<void(const LogRecord&)>;
void attach(ViewSink sink);
void detach();
}  // namespace QueueHandler

}  // namespace zarvo
