#include "log/logger.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <ctime>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/queue.h"
#include "platform/replace_file.h"

namespace zarvo {

namespace {

// The log sink of the process, the one piece of state every thread reaches: the queue of
// log lines, the file they are drained into, the view's store, and the notification channel.
struct Sink {
  // The file: one whole line per record under its own lock, flushed at once, so lines from
  // different threads never interleave and a power cut loses at most the line in flight.
  std::mutex mutex;
  std::FILE* file = nullptr;
  std::filesystem::path path;
  std::atomic<Level> threshold{Level::Info};

  // The day of the open file: a line of another day opens that day's file. The times of the
  // lines, and so the day, come from `clock`.
  std::atomic<Clock*> clock{&Clock::real()};
  std::filesystem::path logs_dir;
  std::chrono::system_clock::time_point day_begin{}, day_end{};
  std::chrono::system_clock::time_point retry_open{};  // a failed switch is tried again from then on
  // The size of the agent's log files in the folder, as of the last look plus what was written
  // since; a look (and the pruning) comes when it passes max_bytes.
  int keep_days = kDefaultLogKeepDays;
  std::uint64_t max_bytes = std::uint64_t{kDefaultLogMaxMb} * 1024 * 1024;
  std::uint64_t total_bytes = 0;
  bool size_check_due = true;  // false when the open file alone passes max_bytes: until the next day
  QueueHandler::ViewSink view_sink;
  std::atomic<bool> startup_echo{false};

  // Taking the time and queueing under one lock keeps queue order and time order the same,
  // whichever threads log at once.
  std::mutex enqueue_mutex;
  BlockingQueue<LogItem> message_queue;
  BlockingQueue<std::string> notification_queue;

  std::mutex storage_mutex;
  std::deque<LogRecord> storage;  // newest kLogStorageMax records

  std::mutex listener_mutex;
  ProblemListener problem_listener;

  // The templates of WARNING and worse seen in the open pass (LogPassScope), by key: the call
  // site, or the text a helper names as the template.
  struct Template {
    int written = 0;
    std::uint64_t left_out = 0;
    Level level = Level::Warning;  // of the first line left out
    bool file_only = false;
    std::string first_left_out;
  };
  std::mutex flood_mutex;
  int pass_depth = 0;
  std::unordered_map<std::string, Template> templates;
  std::vector<std::string> left_out_order;  // keys in the order their first line was left out
};

Sink& sink() {
  // Built on first use, which C++ makes thread-safe, so a line logged during static initialisation
  // elsewhere finds a ready sink.
  static Sink s;
  return s;
}

// Whether the line of template `key` is written: always outside a pass, and in one up to
// kLinesPerTemplate times; a line left out is counted for the pass's closing line.
bool admit(Sink& s, const std::string& key, Level level, const std::string& text, bool file_only) {
  std::lock_guard lock(s.flood_mutex);
  if (s.pass_depth == 0) return true;
  Sink::Template& t = s.templates[key];
  if (t.written < kLinesPerTemplate) {
    ++t.written;
    return true;
  }
  if (t.left_out++ == 0) {
    t.level = level;
    t.file_only = file_only;
    t.first_left_out = text;
    s.left_out_order.push_back(key);
  }
  return false;
}

std::string site_key(const CallSite& where) {
  return std::string(where.file) + ':' + std::to_string(where.line);
}

void enqueue(Level level, std::string text, bool file_only) {
  Sink& s = sink();
  if (level >= Level::Warning) {
    std::lock_guard lock(s.listener_mutex);
    if (s.problem_listener) s.problem_listener(level, text);
  }
  std::lock_guard lock(s.enqueue_mutex);
  s.message_queue.put(LogItem{std::move(text), level, s.clock.load()->now(), file_only});
}

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  // Fills the caller's own tm; plain localtime() shares one static buffer between threads.
  localtime_r(&t, &tm);
  return tm;
}

std::filesystem::file_time_type file_time_of(std::chrono::system_clock::time_point t) {
  using std::chrono::duration_cast;
  return std::filesystem::file_time_type::clock::now() +
         duration_cast<std::filesystem::file_time_type::duration>(t - std::chrono::system_clock::now());
}

// Local midnight at the start of the day of `t`, and of the day after it.
std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point> day_of(
    std::chrono::system_clock::time_point t) {
  std::tm tm = local_tm(std::chrono::system_clock::to_time_t(t));
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  std::tm next = tm;
  ++next.tm_mday;  // mktime carries the day over into the month and year
  return {std::chrono::system_clock::from_time_t(std::mktime(&tm)),
          std::chrono::system_clock::from_time_t(std::mktime(&next))};
}

// The log names paths, the user and the times of the passes: the folder and its files are
// the user's only. A file system without modes keeps what it has.
void keep_private(const std::filesystem::path& path) {
  try {
    make_private(path);
  } catch (const std::system_error&) {
  }
}

std::FILE* open_for_append(const std::filesystem::path& path) {
#ifdef _WIN32
  // The lines carry their own CR LF: binary mode, as on Linux.
  std::FILE* f = _wfopen(path.c_str(), L"ab");
#else
  std::FILE* f = std::fopen(path.c_str(), "ab");
#endif
  if (f) keep_private(path);
  return f;
}

// Under sink.mutex: the pruning of a running agent, when a new day begins or the files pass
// their size. The line it leaves for the log, or "".
std::string prune_running(Sink& sink, std::chrono::system_clock::time_point now) {
  const LogPruning p = prune_logs(sink.logs_dir, sink.keep_days, sink.max_bytes, file_time_of(now), sink.path);
  sink.total_bytes = p.total_bytes;
  // Only the open file is left above the limit: no more looks until the next day.
  sink.size_check_due = p.total_bytes <= sink.max_bytes;
  return pruning_line(p, sink.keep_days, sink.max_bytes);
}

// Under sink.mutex: opens the file of the day of `t` in place of the open one. The open one
// stays in use when that fails (tried again a minute later).
std::string switch_day(Sink& sink, std::chrono::system_clock::time_point t) {
  std::error_code ec;
  std::filesystem::create_directories(sink.logs_dir, ec);
  keep_private(sink.logs_dir);
  const std::filesystem::path path = sink.logs_dir / log_file_name(t);
  std::FILE* f = open_for_append(path);
  if (!f) {
    sink.retry_open = t + std::chrono::minutes(1);
    return "";
  }
  std::fclose(sink.file);
  sink.file = f;
  sink.path = path;
  std::tie(sink.day_begin, sink.day_end) = day_of(t);
  return prune_running(sink, t);
}

void write_record(const LogRecord& r) {
  Sink& sink = zarvo::sink();
  if (r.level < sink.threshold.load()) return;
  std::string note;  // a line of the log's own pruning, logged after this one
  // Every line break in the file is CR LF, also those inside a message.
  std::string line;
  for (char c : format_file_line(r)) {
    if (c == '\n' && (line.empty() || line.back() != '\r')) line += '\r';
    line += c;
  }
  line += "\r\n";
  {
    std::lock_guard lock(sink.mutex);
    if (sink.file && (r.time < sink.day_begin || r.time >= sink.day_end) && r.time >= sink.retry_open)
      note = switch_day(sink, r.time);
    if (sink.file) {
      std::fwrite(line.data(), 1, line.size(), sink.file);
      std::fflush(sink.file);
      sink.total_bytes += line.size();
      if (sink.size_check_due && sink.total_bytes > sink.max_bytes) {
        const std::string more = prune_running(sink, r.time);
        if (!more.empty()) note = note.empty() ? more : note + " " + more;
      }
    }
  }
  if (r.level >= Level::Warning && sink.startup_echo.load()) std::fprintf(stderr, "%s\n", format_file_line(r).c_str());
  if (!note.empty()) log_window(Level::Info, std::move(note));
}

}  // namespace

std::string printable(std::string_view text, std::size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max) + 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    // An escape takes up to four bytes: the cut comes before the one that could pass the limit.
    if (text.size() > max && out.size() + 4 > max) {
      // Never half a UTF-8 character: its lead and continuation bytes went out one to one.
      for (std::size_t j = i; j > 0 && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80; --j) out.pop_back();
      out += "... (" + std::to_string(text.size()) + " bytes in all)";
      return out;
    }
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
  // Reached only by a value cast from outside the enum.
  return "INFO";
}

void log_window(Level level, std::string text, CallSite where) {
  if (level >= Level::Warning && !admit(sink(), site_key(where), level, text, false)) return;
  enqueue(level, std::move(text), false);
}

void log_file_only(Level level, std::string text, CallSite where) {
  if (level >= Level::Warning && !admit(sink(), site_key(where), level, text, true)) return;
  enqueue(level, std::move(text), true);
}

void log_window_like(Level level, std::string_view like, std::string text) {
  if (level >= Level::Warning && !admit(sink(), "like:" + std::string(like), level, text, false)) return;
  enqueue(level, std::move(text), false);
}

LogPassScope::LogPassScope() {
  Sink& s = sink();
  std::lock_guard lock(s.flood_mutex);
  if (s.pass_depth++ == 0) {
    s.templates.clear();
    s.left_out_order.clear();
  }
}

LogPassScope::~LogPassScope() {
  Sink& s = sink();
  std::vector<Sink::Template> closing;
  {
    std::lock_guard lock(s.flood_mutex);
    if (--s.pass_depth > 0) return;
    for (const std::string& key : s.left_out_order) closing.push_back(std::move(s.templates[key]));
    s.templates.clear();
    s.left_out_order.clear();
  }
  for (Sink::Template& t : closing)
    enqueue(t.level,
            "... and " + std::to_string(t.left_out) + " more like it in this pass, the first of them: " +
                std::move(t.first_left_out),
            t.file_only);
}

void set_startup_echo(bool on) { sink().startup_echo = on; }

void showNotification(std::string text) { sink().notification_queue.put(std::move(text)); }

BlockingQueue<std::string>& notification_channel() { return sink().notification_queue; }

void set_problem_listener(ProblemListener listener) {
  Sink& s = sink();
  // Waits for a call in progress, so once this returns no thread is still inside the previous
  // listener. An empty function turns the reports off.
  std::lock_guard lock(s.listener_mutex);
  s.problem_listener = std::move(listener);
}

std::vector<LogRecord> stored_records() {
  Sink& s = sink();
  std::lock_guard lock(s.storage_mutex);
  // A copy made under the lock, so the caller can walk it while the drain goes on appending.
  return {s.storage.begin(), s.storage.end()};
}

void clear_log_channels() {
  Sink& s = sink();
  s.message_queue.clear();
  s.notification_queue.clear();
  std::lock_guard lock(s.storage_mutex);
  s.storage.clear();
}

std::string log_file_name(std::chrono::system_clock::time_point day) {
  std::tm tm = local_tm(std::chrono::system_clock::to_time_t(day));
  char buf[32];
  // The day comes first, so names do not sort by date; remove_old_logs() goes by the write time
  // instead.
  std::strftime(buf, sizeof buf, "log_%d-%m-%Y.log", &tm);
  return buf;
}

void setup_logging(const std::filesystem::path& logs_dir, Level level, Clock& clock) {
  std::error_code ec;
  std::filesystem::create_directories(logs_dir, ec);
  if (ec) throw std::runtime_error("cannot create the log folder " + logs_dir.string() + ": " + ec.message());
  keep_private(logs_dir);
  const auto start = clock.now();
  auto path = logs_dir / log_file_name(start);
  std::FILE* f = open_for_append(path);
  if (!f) throw std::runtime_error("cannot open the log file " + path.string());
  const int keep = log_keep_days();
  const std::uint64_t max_bytes = std::uint64_t(log_max_mb()) * 1024 * 1024;
  const LogPruning pruned = prune_logs(logs_dir, keep, max_bytes, file_time_of(start), path);
  {
    Sink& sink = zarvo::sink();
    std::lock_guard lock(sink.mutex);
    if (sink.file) std::fclose(sink.file);
    sink.file = f;
    sink.path = path;
    sink.threshold = level;
    sink.clock = &clock;
    sink.logs_dir = logs_dir;
    std::tie(sink.day_begin, sink.day_end) = day_of(start);
    sink.retry_open = {};
    sink.keep_days = keep;
    sink.max_bytes = max_bytes;
    sink.total_bytes = pruned.total_bytes;
    sink.size_check_due = pruned.total_bytes <= max_bytes;
  }
  const std::string note = pruning_line(pruned, keep, max_bytes);
  if (!note.empty()) log_window(Level::Info, note);
}

namespace {
// A whole number from 1 to `max` in the environment variable `name`, else `fallback`.
int env_count(const char* name, int fallback, long max) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (end == v || *end != '\0' || n <= 0 || n > max) return fallback;
  return static_cast<int>(n);
}
}  // namespace

int log_keep_days() { return env_count("ZARVO_LOG_KEEP_DAYS", kDefaultLogKeepDays, 100000); }

int log_max_mb() { return env_count("ZARVO_LOG_MAX_MB", kDefaultLogMaxMb, 1000000); }

namespace {
// "log_DD-MM-YYYY.log": the agent's own daily files, nothing else of the folder.
bool is_log_file_name(const std::string& name) {
  if (name.size() != std::string_view("log_DD-MM-YYYY.log").size()) return false;
  if (!name.starts_with("log_") || !name.ends_with(".log")) return false;
  for (std::size_t i : {4u, 5u, 7u, 8u, 10u, 11u, 12u, 13u})
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  return name[6] == '-' && name[9] == '-';
}

// "log_DD-MM-YYYY.log" as YYYYMMDD, for ordering.
int log_name_day(const std::string& name) {
  if (!is_log_file_name(name)) return 0;
  return std::stoi(name.substr(10, 4)) * 10000 + std::stoi(name.substr(7, 2)) * 100 + std::stoi(name.substr(4, 2));
}
}  // namespace

std::vector<std::string> remove_old_logs(const std::filesystem::path& logs_dir, int keep_days,
                                         std::filesystem::file_time_type now, const std::filesystem::path& keep) {
  std::vector<std::string> removed;
  // Counted in whole 24-hour spans back from now: 30 days is 720 hours. A file written exactly at
  // the limit is kept.
  const auto limit = now - std::chrono::hours(24) * keep_days;
  std::error_code ec;
  // With error codes instead of exceptions, a folder that cannot be read just ends the loop, and
  // the names removed so far are returned.
  for (std::filesystem::directory_iterator it(logs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code fec;
    if (!is_log_file_name(name) || !it->is_regular_file(fec)) continue;
    if (!keep.empty() && std::filesystem::equivalent(it->path(), keep, fec)) continue;
    const auto written = std::filesystem::last_write_time(it->path(), fec);
    if (fec || written >= limit) continue;
    if (std::filesystem::remove(it->path(), fec)) removed.push_back(name);
  }
  return removed;
}

LogPruning prune_logs(const std::filesystem::path& logs_dir, int keep_days, std::uint64_t max_bytes,
                      std::filesystem::file_time_type now, const std::filesystem::path& keep) {
  LogPruning out;
  out.by_age = remove_old_logs(logs_dir, keep_days, now, keep);
  struct File {
    std::filesystem::path path;
    std::filesystem::file_time_type written;
    std::uint64_t size;
    bool in_use;
  };
  std::vector<File> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(logs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!is_log_file_name(it->path().filename().string()) || !it->is_regular_file(fec)) continue;
    const auto size = it->file_size(fec);
    if (fec) continue;
    const auto written = std::filesystem::last_write_time(it->path(), fec);
    if (fec) continue;
    const bool in_use = !keep.empty() && std::filesystem::equivalent(it->path(), keep, fec);
    files.push_back({it->path(), written, size, in_use});
    out.total_bytes += size;
  }
  // Oldest first; of one time, the earlier day of the name.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
    if (a.written != b.written) return a.written < b.written;
    return log_name_day(a.path.filename().string()) < log_name_day(b.path.filename().string());
  });
  for (const File& f : files) {
    if (out.total_bytes <= max_bytes) break;
    if (f.in_use) continue;
    std::error_code rec;
    if (!std::filesystem::remove(f.path, rec)) continue;
    out.total_bytes -= f.size;
    out.by_size.push_back(f.path.filename().string());
  }
  return out;
}

std::string pruning_line(const LogPruning& p, int keep_days, std::uint64_t max_bytes) {
  std::string line;
  if (!p.by_age.empty())
    line = "Removed " + std::to_string(p.by_age.size()) + " log files older than " + std::to_string(keep_days) +
           " days.";
  if (!p.by_size.empty()) {
    if (!line.empty()) line += " ";
    line += "Removed " + std::to_string(p.by_size.size()) + " log files, the oldest, to keep the logs within " +
            std::to_string(max_bytes / (1024 * 1024)) + " MB.";
  }
  return line;
}

std::filesystem::path log_file_path() {
  Sink& sink = zarvo::sink();
  std::lock_guard lock(sink.mutex);
  return sink.path;
}

Level log_threshold() { return sink().threshold.load(); }

std::string format_log_time(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // The cast rounds toward zero, which is upward before 1970. For t = -0.25 s it gives 0; stepping
  // back to -1 s makes the milliseconds 750 rather than -250.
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
  Sink& sink = zarvo::sink();
  while (auto item = sink.message_queue.try_take()) {
    LogRecord r{item->time, item->level, std::move(item->text), item->file_only ? "root" : "logger"};
    // The level is judged here and not when the line is queued, so lines logged before
    // setup_logging() follow the threshold it sets. A line below it reaches neither file, store
    // nor view.
    if (r.level < sink.threshold.load()) continue;
    write_record(r);
    if (item->file_only) continue;
    {
      std::lock_guard lock(sink.storage_mutex);
      sink.storage.push_back(r);
      if (sink.storage.size() > kLogStorageMax) sink.storage.pop_front();
    }
    // Called after the storage lock is released, so a view may call stored_records() from its
    // callback.
    if (sink.view_sink) sink.view_sink(r);
  }
  // The first run wrote what start-up queued; later lines go to the file (and window) only.
  sink.startup_echo = false;
}

namespace QueueHandler {
void attach(ViewSink s) { sink().view_sink = std::move(s); }
// Lines drained while no view is attached still enter the store, where the next view finds them.
void detach() { sink().view_sink = nullptr; }
}  // namespace QueueHandler

}  // namespace zarvo
