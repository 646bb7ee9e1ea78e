/*
 * Carries log lines from the threads that report them to the log file, the view's store and an
 * attached view. enqueue() only stamps and queues a line; poll_messages() later filters it by
 * level, formats it and passes it on, so file writing stays off the reporting threads. One Sink
 * holds the shared state, and the view callback in it has no lock, so attaching, detaching and
 * draining belong on one thread. setup_logging() has to run before the first drain, because a
 * drain without an open file still takes the lines off the queue.
 */
#include "log/logger.h"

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
#include <string_view>

#include "platform/queue.h"

namespace zarvo {

namespace {

// The log sink of the process, the one piece of state every thread reaches: the queue of
// log lines, the file they are drained into, the view's store, and the notification channel.
struct Sink {
  // The file: one whole line per record under its own lock, flushed at once, so lines from
  // different threads never interleave and a power cut loses at most the line in flight.
  std::mutex mutex;
  // Null until setup_logging() succeeds; until then write_record() skips the file step. Guarded by
  // mutex, as is path.
  std::FILE* file = nullptr;
  std::filesystem::path path;
  // Atomic, so the drain and log_threshold() read it without taking the file lock.
  std::atomic<Level> threshold{Level::Info};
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
};

Sink& sink() {
  // Built on first use, which C++ makes thread-safe, so a line logged during static initialisation
  // elsewhere finds a ready sink.
  static Sink s;
  return s;
}

void enqueue(Level level, std::string text, bool file_only) {
  Sink& s = sink();
  // The listener runs before the text is moved into the queue, and it hears file-only lines and
  // those a higher threshold later drops. It is called with listener_mutex held, so it must not
  // log a warning or replace itself: either would lock the mutex twice.
  if (level >= Level::Warning) {
    std::lock_guard lock(s.listener_mutex);
    if (s.problem_listener) s.problem_listener(level, text);
  }
  std::lock_guard lock(s.enqueue_mutex);
  s.message_queue.put(LogItem{std::move(text), level, std::chrono::system_clock::now(), file_only});
}

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  // Fills the caller's own tm; plain localtime() shares one static buffer between threads.
  localtime_r(&t, &tm);
  return tm;
}

void write_record(const LogRecord& r) {
  Sink& sink = zarvo::sink();
  if (r.level < sink.threshold.load()) return;
  // Every line break in the file is CR LF, also those inside a message.
  std::string line;
  for (char c : format_file_line(r)) {
    // A break that already has its CR is left as it is: both "a\nb" and "a\r\nb" come out as
    // "a\r\nb".
    if (c == '\n' && (line.empty() || line.back() != '\r')) line += '\r';
    line += c;
  }
  line += "\r\n";
  {
    std::lock_guard lock(sink.mutex);
    if (sink.file) {
      std::fwrite(line.data(), 1, line.size(), sink.file);
      std::fflush(sink.file);
    }
  }
  if (r.level >= Level::Warning && sink.startup_echo.load()) std::fprintf(stderr, "%s\n", format_file_line(r).c_str());
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the "< 0x20" test; as
    // unsigned they reach the last branch, which keeps UTF-8 text intact.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      // High half first, then low: escape is 0x1b, so hex[1] and hex[11] give "\x1b".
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

void log_window(Level level, std::string text) { enqueue(level, std::move(text), false); }

void log_file_only(Level level, std::string text) { enqueue(level, std::move(text), true); }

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

void setup_logging(const std::filesystem::path& logs_dir, Level level, std::chrono::system_clock::time_point start) {
  std::error_code ec;
  std::filesystem::create_directories(logs_dir, ec);
  if (ec) throw std::runtime_error("cannot create the log folder " + logs_dir.string() + ": " + ec.message());
  auto path = logs_dir / log_file_name(start);
#ifdef _WIN32
  // The lines carry their own CR LF: binary mode, as on Linux.
  std::FILE* f = _wfopen(path.c_str(), L"ab");
#else
  std::FILE* f = std::fopen(path.c_str(), "ab");
#endif
  // Thrown before the sink is touched, so after a failed second set-up the earlier file stays in
  // use.
  if (!f) throw std::runtime_error("cannot open the log file " + path.string());
  {
    Sink& sink = zarvo::sink();
    std::lock_guard lock(sink.mutex);
    if (sink.file) std::fclose(sink.file);
    sink.file = f;
    sink.path = path;
    sink.threshold = level;
  }
  const int keep = log_keep_days();
  const auto removed = remove_old_logs(logs_dir, keep, std::filesystem::file_time_type::clock::now(), path);
  if (!removed.empty())
    log_window(Level::Info, "Removed " + std::to_string(removed.size()) + " log files older than " +
                                std::to_string(keep) + " days.");
}

int log_keep_days() {
  const char* v = std::getenv("ZARVO_LOG_KEEP_DAYS");
  if (!v || !*v) return kDefaultLogKeepDays;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  // Text without digits, trailing characters ("30x"), zero, negatives and values above 100000 all
  // give the default. An overflowing number does too, as strtol() then returns the largest or
  // smallest long. The upper bound also keeps the cast to int lossless.
  if (end == v || *end != '\0' || n <= 0 || n > 100000) return kDefaultLogKeepDays;
  return static_cast<int>(n);
}

namespace {
// "log_DD-MM-YYYY.log": the agent's own daily files, nothing else of the folder.
bool is_log_file_name(const std::string& name) {
  // Checked first, because the fixed indexes below need all 18 characters. Only the shape is
  // tested, so "log_99-99-9999.log" passes.
  if (name.size() != std::string_view("log_DD-MM-YYYY.log").size()) return false;
  if (!name.starts_with("log_") || !name.ends_with(".log")) return false;
  for (std::size_t i : {4u, 5u, 7u, 8u, 10u, 11u, 12u, 13u})
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  return name[6] == '-' && name[9] == '-';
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
