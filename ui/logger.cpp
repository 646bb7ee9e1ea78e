#include "ui/logger.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string_view>

#include "shell/shared.h"

namespace zarvo {

namespace {

// The file sink: one whole line per record under its own lock, flushed at once, so lines
// from different threads never interleave and a power cut loses at most the line in flight.
struct FileSink {
  std::mutex mutex;
  std::FILE* file = nullptr;
  std::filesystem::path path;
};
FileSink sink;
std::atomic<Level> threshold{Level::Info};
QueueHandler::ViewSink view_sink;

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

void write_record(const LogRecord& r) {
  if (r.level < threshold.load()) return;
  // Every line break in the file is CR LF, also those inside a message.
  std::string line;
  for (char c : format_file_line(r)) {
    if (c == '\n' && (line.empty() || line.back() != '\r')) line += '\r';
    line += c;
  }
  line += "\r\n";
  std::lock_guard lock(sink.mutex);
  if (!sink.file) return;
  std::fwrite(line.data(), 1, line.size(), sink.file);
  std::fflush(sink.file);
}

void usage(std::ostream& os) {
  os << "usage: zarvo-infrakit [-h] [--debug] [--log-level {DEBUG,INFO}]\n";
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
    case Level::Critical: return "CRITICAL";
  }
  return "INFO";
}

void log_window(Level level, std::string text) { shared.message_queue.put(LogItem{std::move(text), level}); }

void log_file_only(Level level, std::string text) {
  write_record(LogRecord{std::chrono::system_clock::now(), level, std::move(text), "root"});
}

void showNotification(std::string text) { shared.notification_queue.put(std::move(text)); }

std::optional<int> parse_args(int argc, const char* const* argv, CommandLine& out, std::ostream& std_out,
                              std::ostream& std_err) {
  bool debug = false;
  std::string level = "INFO";
  auto fail = [&](const std::string& msg) {
    usage(std_err);
    std_err << "zarvo-infrakit: error: " << msg << "\n";
    return std::optional<int>(2);
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      usage(std_out);
      std_out << "\noptions:\n"
                 "  -h, --help            show this help message and exit\n"
                 "  --debug               log DEBUG lines too\n"
                 "  --log-level {DEBUG,INFO}\n"
                 "                        the log threshold (default INFO)\n";
      return 0;
    }
    if (a == "--debug") {
      debug = true;
    } else if (a == "--log-level" || a.starts_with("--log-level=")) {
      std::string value;
      if (a == "--log-level") {
        if (i + 1 >= argc) return fail("argument --log-level: expected one argument");
        value = argv[++i];
      } else {
        value = std::string(a.substr(std::string_view("--log-level=").size()));
      }
      if (value != "DEBUG" && value != "INFO")
        return fail("argument --log-level: invalid choice: '" + value + "' (choose from 'DEBUG', 'INFO')");
      level = value;
    } else {
      return fail("unrecognized arguments: " + std::string(a));
    }
  }
  out.threshold = (debug || level == "DEBUG") ? Level::Debug : Level::Info;
  return std::nullopt;
}

std::string log_file_name(std::chrono::system_clock::time_point day) {
  std::tm tm = local_tm(std::chrono::system_clock::to_time_t(day));
  char buf[32];
  std::strftime(buf, sizeof buf, "log_%d-%m-%Y.log", &tm);
  return buf;
}

void setup_logging(const std::filesystem::path& logs_dir, Level level, std::chrono::system_clock::time_point start) {
  std::error_code ec;
  std::filesystem::create_directories(logs_dir, ec);
  if (ec) throw std::runtime_error("cannot create the log folder " + logs_dir.string() + ": " + ec.message());
  auto path = logs_dir / log_file_name(start);
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) throw std::runtime_error("cannot open the log file " + path.string());
  std::lock_guard lock(sink.mutex);
  if (sink.file) std::fclose(sink.file);
  sink.file = f;
  sink.path = path;
  threshold = level;
}

std::filesystem::path log_file_path() {
  std::lock_guard lock(sink.mutex);
  return sink.path;
}

Level log_threshold() { return threshold.load(); }

std::string format_log_time(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  if (secs > t) secs -= std::chrono::seconds(1);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::tm tm = local_tm(std::chrono::system_clock::to_time_t(secs));
  char buf[48];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ",%03d", static_cast<int>(ms));
  return buf;
}

std::string format_file_line(const LogRecord& r) {
  return format_log_time(r.time) + " - " + level_name(r.level) + " - " + r.message;
}

std::string format_view_line(const LogRecord& r) {
  return format_log_time(r.time) + ": " + level_name(r.level) + " " + r.message;
}

void poll_messages() {
  while (auto item = shared.message_queue.try_take()) {
    LogRecord r{std::chrono::system_clock::now(), item->level, std::move(item->text), "logger"};
    if (r.level < threshold.load()) continue;
    write_record(r);
    {
      std::lock_guard lock(shared.log_lock);
      shared.log_storage.push_back(r);
      if (shared.log_storage.size() > kLogStorageMax) shared.log_storage.pop_front();
    }
    if (view_sink) view_sink(r);
  }
}

namespace QueueHandler {
void attach(ViewSink s) { view_sink = std::move(s); }
void detach() { view_sink = nullptr; }
}  // namespace QueueHandler

}  // namespace zarvo
