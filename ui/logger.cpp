/*
 * Collects log lines from any thread into one queue and writes them out later from a single drain.
 * log_window and log_file_only stamp and queue an item, and poll_messages takes the items off,
 * drops those below the threshold, writes the rest to the day's file and passes the window lines
 * on to the stored log and the attached view. setup_logging has to succeed before the first drain,
 * since a record drained while no file is open is missing from the file. The command line parser
 * and help text live here too, because the threshold they yield is what setup_logging takes.
 */
#include "ui/logger.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "shell/shared.h"
#include "shell/sync_status.h"

namespace zarvo {

namespace {

// The file sink: one whole line per record under its own lock, flushed at once, so lines
// from different threads never interleave and a power cut loses at most the line in flight.
struct FileSink {
  // Guards file and path together, so that log_file_path never sees the path of one file while
  // setup_logging is switching to another.
  std::mutex mutex;
  // Null until setup_logging has opened a file; write_record then skips the file part.
  std::FILE* file = nullptr;
  std::filesystem::path path;
};
FileSink sink;
// Atomic because log_threshold and the drain read it without taking the sink's lock.
std::atomic<Level> threshold{Level::Info};
// Has no lock of its own: attach, detach and poll_messages have to run on the same thread.
QueueHandler::ViewSink view_sink;
std::atomic<bool> startup_echo{false};

// Taking the time and queueing under one lock keeps queue order and time order the same,
// whichever threads log at once.
std::mutex enqueue_mutex;

// The time is taken here, not at the drain, so a line shows when it was reported even if the drain
// runs later. file_only travels with the item and tells poll_messages to leave out the stored log
// and the view.
void enqueue(Level level, std::string text, bool file_only) {
  // Must come before the text is moved into the queue item, and stays outside enqueue_mutex so
  // that the two locks are not nested.
  if (level >= Level::Warning) sync_status().note_problem(level, text);
  std::lock_guard lock(enqueue_mutex);
  shared.message_queue.put(LogItem{std::move(text), level, std::chrono::system_clock::now(), file_only});
}

std::tm local_tm(std::time_t t) {
  // localtime_r fills the caller's own struct; plain localtime shares one static buffer between
  // threads.
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

void write_record(const LogRecord& r) {
  if (r.level < threshold.load()) return;
  // Every line break in the file is CR LF, also those inside a message.
  std::string line;
  // A line feed gets a carriage return unless one already stands before it: "a\nb" becomes
  // "a\r\nb", while "a\r\nb" stays as it is.
  for (char c : format_file_line(r)) {
    if (c == '\n' && (line.empty() || line.back() != '\r')) line += '\r';
    line += c;
  }
  line += "\r\n";
  {
    // The line is built before the lock is taken, so the lock covers just the write and the flush.
    std::lock_guard lock(sink.mutex);
    if (sink.file) {
      std::fwrite(line.data(), 1, line.size(), sink.file);
      std::fflush(sink.file);
    }
  }
  // Until the first drain ends, warnings and worse also go to the console, whether or not a file
  // is open. This shows start-up trouble to someone who started the program by hand.
  if (r.level >= Level::Warning && startup_echo.load()) std::fprintf(stderr, "%s\n", format_file_line(r).c_str());
}

void usage(std::ostream& os) {
  os << "usage: zarvo-infrakit [-h] [--version] [--debug] [--log-level {DEBUG,INFO}]\n";
}

// Every environment setting the agent reads, with its default.
struct EnvSetting {
  const char* name;
  const char* fallback;
  const char* meaning;
};
// These are display texts for help_text and set nothing. The code that reads a variable holds its
// own default, as log_keep_days does with kDefaultLogKeepDays, so a changed default has to be
// changed here as well.
constexpr EnvSetting kEnvSettings[] = {
    {"ZARVO_BASE_URL", "https://app.infrakit.com/kuura", "root of every service address"},
    {"ZARVO_DATA_ROOT", "$HOME/zarvo-pilot-data", "the machine-control data root"},
    {"ZARVO_ORGANIZATION_UUID", "empty", "organization of the equipment the agent creates"},
    {"ZARVO_SERIAL", "unset", "overrides the serial number (else the DMI serial, else /etc/machine-id)"},
    {"ZARVO_GNSS_PORT", "10040", "TCP port of the GNSS text feed on 127.0.0.1"},
    {"ZARVO_GNSS_TIMEOUT", "5", "seconds the GNSS feed's connection and read may take"},
    {"ZARVO_CA_BUNDLE", "OpenSSL's default file", "the system bundle the agent's own CA bundle is built from"},
    {"ZARVO_HOSTS_FILE", "/etc/hosts", "the hosts file the sign-in repairs"},
    {"ZARVO_LOCK_FILE", "unset",
     "a further single-instance lock, taken besides those in the working folder and the data root"},
    {"ZARVO_ROOT_CA_URL", "https://www.amazontrust.com/repository/",
     "the address named when AmazonRootCA1.pem is missing"},
    {"ZARVO_UPLOAD_CONCURRENCY", "16", "simultaneous uploads of the upload phase"},
    {"ZARVO_CONVERTER_TIMEOUT", "600", "seconds one DG1 conversion may run"},
    {"ZARVO_CALL_TIMEOUT", "300", "seconds a service call may take in all when it names no limit of its own"},
    {"ZARVO_STORAGE_MIN_RATE", "1024", "bytes/s below which a storage transfer counts as stalled"},
    {"ZARVO_STORAGE_STALL_TIME", "60", "seconds a storage transfer may stay below that rate before it fails"},
    {"ZARVO_BACKUP_MAX_AGE_DAYS", "30", "copies in backup/ older than this many days are removed"},
    {"ZARVO_BACKUP_MAX_MB", "1024", "the oldest copies in backup/ are removed beyond this many MB"},
    {"ZARVO_MASS_DELETE_PERCENT", "50",
     "a pass deleting more than this share (%) of a project's synced files holds the deletions back"},
    {"ZARVO_MASS_DELETE_MAX", "100", "... or more than this many files"},
    {"ZARVO_PROVISION_RECHECK_SECONDS", "3600",
     "seconds before a provisioned project's folders are checked again (0: every pass)"},
    {"ZARVO_LOG_KEEP_DAYS", "30", "log files last written more than this many days ago are removed at start"},
    {"XDG_STATE_HOME", "~/.local/state",
     "the working folder is $XDG_STATE_HOME/zarvo-infrakit when the program is started outside one"},
    {"XDG_CONFIG_HOME", "~/.config", "the password key lives in $XDG_CONFIG_HOME/zarvo-infrakit/key"},
    {"QT_QPA_PLATFORM", "xcb or wayland; offscreen when there is no display", "the Qt platform plugin"},
};

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Without the unsigned type, bytes from 0x80 up could be negative and pass for control
    // characters; as it is, UTF-8 letters are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      // The high and low four bits become one digit each: 0x1b gives 1 and 11, hence "\x1b".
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
  // Reached by a value outside the enumerators, for instance one cast from an int.
  return "INFO";
}

void log_window(Level level, std::string text) { enqueue(level, std::move(text), false); }

void log_file_only(Level level, std::string text) { enqueue(level, std::move(text), true); }

void set_startup_echo(bool on) { startup_echo = on; }

std::string help_text() {
  std::ostringstream os;
  usage(os);
  os << "\nThe sync agent of a field PC: keeps the site's data in step with the construction cloud.\n"
        "It runs in the notification area; its working folder holds config.txt, the state files and logs/.\n"
        "\noptions:\n"
        "  -h, --help            show this help message and exit\n"
        "  --version             show the version and exit\n"
        "  --debug               log DEBUG lines too (default: off)\n"
        "  --log-level {DEBUG,INFO}\n"
        "                        the log threshold (default: INFO)\n"
        "\nenvironment:\n";
  for (const EnvSetting& e : kEnvSettings) {
    os << "  " << e.name << "\n"
       << "                        " << e.meaning << " (default: " << e.fallback << ")\n";
  }
  os << "\nfiles:\n"
        "  The working folder is the current folder when it holds logo.png or config.txt, else\n"
        "  $XDG_STATE_HOME/zarvo-infrakit, made on first start. Data files missing there are taken\n"
        "  from the installed share/zarvo-infrakit folder.\n"
        "\nsignals:\n"
        "  SIGTERM and SIGINT end the agent as the menu entry \"Exit\" does: at once when it is idle,\n"
        "  else when the running iteration has ended.\n";
  return os.str();
}

void showNotification(std::string text) { shared.notification_queue.put(std::move(text)); }

// Reads from left to right and stops at the first argument that settles the matter, so "--help
// --bogus" prints the help and returns 0, while "--bogus --help" returns 2. `out` is written just
// before the successful return and is left untouched on every other path.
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
      std_out << help_text();
      return 0;
    }
    if (a == "--version") {
      std_out << "zarvo-infrakit " << shared.version << "\n";
      return 0;
    }
    if (a == "--debug") {
      debug = true;
    } else if (a == "--log-level" || a.starts_with("--log-level=")) {
      std::string value;
      if (a == "--log-level") {
        if (i + 1 >= argc) return fail("argument --log-level: expected one argument");
        // The next argument is taken as the value whatever it looks like: "--log-level --debug"
        // fails with an invalid choice of '--debug'.
        value = argv[++i];
      } else {
        value = std::string(a.substr(std::string_view("--log-level=").size()));
      }
      // The comparison is exact, so "debug" in lower case and the empty value of "--log-level="
      // are refused.
      if (value != "DEBUG" && value != "INFO")
        return fail("argument --log-level: invalid choice: '" + value + "' (choose from 'DEBUG', 'INFO')");
      level = value;
    } else {
      return fail("unrecognized arguments: " + std::string(a));
    }
  }
  // --debug wins over --log-level INFO in either order; of several --log-level options the last
  // one counts.
  out.threshold = (debug || level == "DEBUG") ? Level::Debug : Level::Info;
  return std::nullopt;
}

std::string log_file_name(std::chrono::system_clock::time_point day) {
  // The date is the local one, so the name changes at local midnight, not at midnight UTC.
  std::tm tm = local_tm(std::chrono::system_clock::to_time_t(day));
  char buf[32];
  std::strftime(buf, sizeof buf, "log_%d-%m-%Y.log", &tm);
  return buf;
}

// The new file is opened before the old one is closed: if the folder or the file cannot be made,
// the exception leaves the former file, path and threshold in use.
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
  if (!f) throw std::runtime_error("cannot open the log file " + path.string());
  {
    std::lock_guard lock(sink.mutex);
    // On a repeated call the old file is closed under the lock, so no write_record can still be
    // using the handle.
    if (sink.file) std::fclose(sink.file);
    sink.file = f;
    sink.path = path;
    threshold = level;
  }
  const int keep = log_keep_days();
  // The file just opened is passed as the one to keep, so it survives even if its last write is
  // long past.
  const auto removed = remove_old_logs(logs_dir, keep, std::filesystem::file_time_type::clock::now(), path);
  if (!removed.empty())
    log_window(Level::Info, "Removed " + std::to_string(removed.size()) + " log files older than " +
                                std::to_string(keep) + " days.");
}

// A value counts only if the whole text is a number from 1 to 100000. "14" gives 14, while "14d",
// "0", "-3" and an empty value fall back to the default, so cleaning cannot be turned off with 0.
int log_keep_days() {
  const char* v = std::getenv("ZARVO_LOG_KEEP_DAYS");
  if (!v || !*v) return kDefaultLogKeepDays;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  // A number too large for long comes back from strtol as LONG_MAX and fails the upper bound,
  // which also keeps the cast to int in range.
  if (end == v || *end != '\0' || n <= 0 || n > 100000) return kDefaultLogKeepDays;
  return static_cast<int>(n);
}

namespace {
// "log_DD-MM-YYYY.log": the agent's own daily files, nothing else of the folder.
bool is_log_file_name(const std::string& name) {
  if (name.size() != std::string_view("log_DD-MM-YYYY.log").size()) return false;
  if (!name.starts_with("log_") || !name.ends_with(".log")) return false;
  // The positions of DD, MM and YYYY after "log_". The cast is needed because isdigit is undefined
  // for negative char values.
  for (std::size_t i : {4u, 5u, 7u, 8u, 10u, 11u, 12u, 13u})
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  return name[6] == '-' && name[9] == '-';
}
}  // namespace

// Returns the names of the files really deleted. A file that cannot be examined or removed is
// passed over, and a folder that cannot be read ends the loop, so errors here do not stop the
// start of logging.
std::vector<std::string> remove_old_logs(const std::filesystem::path& logs_dir, int keep_days,
                                         std::filesystem::file_time_type now, const std::filesystem::path& keep) {
  std::vector<std::string> removed;
  // With keep_days 30 the limit lies 720 hours before `now`; a file written exactly at the limit
  // stays.
  const auto limit = now - std::chrono::hours(24) * keep_days;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(logs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code fec;
    if (!is_log_file_name(name) || !it->is_regular_file(fec)) continue;
    // Compares the files themselves, not the spelling of their paths, so a relative and an
    // absolute path to the same file match.
    if (!keep.empty() && std::filesystem::equivalent(it->path(), keep, fec)) continue;
    const auto written = std::filesystem::last_write_time(it->path(), fec);
    // The error must be tested first: on failure last_write_time returns the smallest time, which
    // would look older than the limit.
    if (fec || written >= limit) continue;
    if (std::filesystem::remove(it->path(), fec)) removed.push_back(name);
  }
  return removed;
}

std::filesystem::path log_file_path() {
  std::lock_guard lock(sink.mutex);
  return sink.path;
}

Level log_threshold() { return threshold.load(); }

std::string format_log_time(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // The cast rounds towards zero, which for times before 1970 is upwards. For -0.25 s it gives 0,
  // this step makes it -1, and the milliseconds become 750 instead of a negative number.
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

// Empties the queue in one go, including items added while it runs. Items below the threshold are
// dropped here, at the drain, so a threshold set after queueing still applies to them.
void poll_messages() {
  while (auto item = shared.message_queue.try_take()) {
    LogRecord r{item->time, item->level, std::move(item->text), item->file_only ? "root" : "logger"};
    if (r.level < threshold.load()) continue;
    write_record(r);
    if (item->file_only) continue;
    {
      // The lock covers just the stored log. It is released before the view is called, so a view
      // that takes log_lock itself does not deadlock.
      std::lock_guard lock(shared.log_lock);
      shared.log_storage.push_back(r);
      // One record is added per turn, so dropping the oldest one is enough to keep the size at
      // kLogStorageMax.
      if (shared.log_storage.size() > kLogStorageMax) shared.log_storage.pop_front();
    }
    if (view_sink) view_sink(r);
  }
  // The first run wrote what start-up queued; later lines go to the file (and window) only.
  startup_echo = false;
}

namespace QueueHandler {
void attach(ViewSink s) { view_sink = std::move(s); }
void detach() { view_sink = nullptr; }
}  // namespace QueueHandler

}  // namespace zarvo
