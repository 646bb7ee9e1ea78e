/*
 * Gives the benchmark programs their surroundings: a fake service in a child process, scratch
 * folders, generated files, time and memory figures, and the agent's log. A FakeService starts its
 * process, learns the address from a file that process writes, and sends its control calls there.
 * trust_fake() then points the agent's settings at it, so it needs a constructed FakeService and
 * an existing work folder. The log can be read once: drain_log() is built on take_log(), which
 * empties what it reads.
 */
#include "bench/support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "log/logger.h"

namespace fs = std::filesystem;

namespace zarvo::bench {

namespace {

// The pointers lead into the strings of args, so args must stay alive and unchanged until exec.
// The closing null is how exec finds the end of the list.
std::vector<char*> c_argv(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

FakeService::FakeService(const std::string& binary, const fs::path& seed, const fs::path& dir,
                         const std::vector<std::string>& extra) {
  const fs::path url_file = dir / "fake-url.txt";
  // An address left by an earlier run in this folder would end the wait below at once.
  fs::remove(url_file);
  std::vector<std::string> args = {binary,        "--port", "0",       "--seed", seed.string(), "--tls-dir",
                                   (dir / "tls").string(), "--url-file", url_file.string(), "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto argv = c_argv(args);
  pid_ = fork();
  if (pid_ == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) ::dup2(null, 1);  // its "serving" line; errors stay on standard error
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stream buffers copied from the parent, which would
    // otherwise run or be written twice.
    _exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // 1200 waits of 100 ms make the 120 s limit. The waitpid() with WNOHANG notices a child that has
  // already ended, a failed exec included, without sitting out the limit.
  for (int i = 0; i < 1200 && !fs::exists(url_file); ++i) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("fake service ended at start (" + binary + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::ifstream in(url_file);
  std::getline(in, base_url_);
  if (base_url_.empty()) throw std::runtime_error("fake service did not start within 120 s");
  ca_ = dir / "tls" / "ca.pem";
  control_net_.service_url = base_url_;
  control_net_.ca_bundle = ca_;
}

FakeService::~FakeService() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st = 0;
    // Waiting after the signal collects the child and makes sure it has ended before the caller
    // goes on. idle_bench declares its ScratchDir before the service, so the folder is removed
    // only after this.
    waitpid(pid_, &st, 0);
  }
}

// Cuts the base URL at its last "/kuura": HOST:PORT/kuura becomes HOST:PORT. Control calls and
// replayed requests add their own full path to this.
std::string FakeService::origin() const {
  auto cut = base_url_.rfind("/kuura");
  return cut == std::string::npos ? base_url_ : base_url_.substr(0, cut);
}

nlohmann::ordered_json FakeService::control(http::Method method, const std::string& path,
                                            const nlohmann::ordered_json& body) const {
  http::Request req = body.is_null() ? http::get(origin() + "/_control" + path)
                                     : http::post_json(origin() + "/_control" + path, body);
  // The builders above are chosen by whether there is a body; the method is set afterwards, so a
  // Delete without a body starts out as a get request.
  req.method = method;
  auto answer = http::request(control_net_, req);
  if (answer.status >= 400)
    throw std::runtime_error("control call " + path + " answered " + std::to_string(answer.status) + ": " +
                             answer.body.substr(0, 300));
  if (answer.body.empty()) return nullptr;
  return answer.json();
}

// Called before each round in idle_bench, so that journal() then holds that round's requests
// alone.
void FakeService::clear_journal() const { control(http::Method::Delete, "/journal"); }

nlohmann::ordered_json FakeService::journal() const {
  auto j = control(http::Method::Get, "/journal");
  // Accepts the list either bare or wrapped in an object under "journal".
  if (j.is_object() && j.contains("journal")) return j["journal"];
  if (!j.is_array()) throw std::runtime_error("journal is not a list: " + j.dump().substr(0, 200));
  return j;
}

std::string default_fake_binary() {
#ifdef ZARVO_FAKE_BINARY
  return ZARVO_FAKE_BINARY;
#else
  return "fake-infrakit";
#endif
}

ScratchDir::ScratchDir(const std::string& tag) {
  path_ = fs::temp_directory_path() / ("zarvo-bench-" + tag + "-" + std::to_string(std::random_device{}()));
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // The error code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (keep_)
    std::cout << "kept " << path_.string() << "\n";
  else
    fs::remove_all(path_, ec);
}

void trust_fake(const FakeService& fake, const fs::path& workdir, Settings& settings) {
  settings.workdir = workdir;
  settings.baseUrl = fake.base_url();
  // The same CA goes under each name; phase_runner, for one, takes AmazonRootCA1.pem as its
  // bundle.
  for (const char* name : {"AmazonRootCA1.pem", "amazon_cert.pem", "ca-bundle.pem"})
    fs::copy_file(fake.ca_pem(), workdir / name, fs::copy_options::overwrite_existing);
  settings.ca_bundle = workdir / "ca-bundle.pem";
  settings.http_limits = http::limits_from_environment();
}

// The colon in the prefix makes the whole field name match. stol skips the blanks and stops at the
// unit, so "VmHWM:   5120 kB" gives 5120; -1 means the field was not found.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

// On Linux, writing 5 here resets the peak resident size (VmHWM) to the current one, so a later
// reading covers only what follows.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// User plus system time of all threads of this process; child processes are not included.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string x; rest >> x;) f.push_back(x);
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  if (f.size() < 13) return -1;
  // f[0] is field 3, so field n is f[n - 3]: 14 and 15 are f[11] and f[12], hence the 13 entries
  // required. At 100 ticks a second, 200 + 50 ticks give 2.5 s.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(f[11]) + std::stod(f[12])) / ticks;
}

long rss_kib_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Sorts its own copy, so the caller's order stays. An even count averages the middle two: 1, 2, 4,
// 9 gives 3. An empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Only differences between two readings mean anything; the steady clock does not jump when the
// system time is set.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Finds the program through PATH and sends its standard output to out, or to /dev/null when out is
// empty; errors stay visible. Returns 126 when the output cannot be opened, 127 when exec fails,
// and -1 when fork fails or a signal ended the child. Waiting here also adds the child's CPU time
// to RUSAGE_CHILDREN, which idle_bench reads around the call.
int run(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<std::string> copy = args;
  auto argv = c_argv(copy);
  const std::string out_name = out.empty() ? "/dev/null" : out.string();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) _exit(126);
    ::dup2(fd, 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

std::vector<LogRecord> take_log() {
  // The drain hands every record it stores to the view as well; the store alone keeps only
  // the newest kLogStorageMax, the view sees them all.
  std::vector<LogRecord> taken;
  // The callback holds a reference to the local list, so it must be detached before this function
  // returns.
  QueueHandler::attach([&taken](const LogRecord& r) { taken.push_back(r); });
  poll_messages();
  QueueHandler::detach();
  clear_log_channels();
  return taken;
}

// Counts every record at Error or above but prints no more than the first five.
int drain_log(bool print_errors) {
  int errors = 0;
  for (const auto& r : take_log()) {
    if (r.level >= Level::Error) {
      if (print_errors && errors < 5) std::cerr << "  agent " << level_name(r.level) << ": " << r.message << "\n";
      ++errors;
    }
  }
  return errors;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // A failed open shows up here too, because the stream stays in its failed state.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_sized_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // One block of at most 1 MiB is written repeatedly, so memory use does not grow with the file:
  // 2.5 MiB goes out as 1, 1 and 0.5. Size 0 skips the loop and leaves an empty file.
  std::string piece(std::min<std::uint64_t>(size, 1 << 20), 'z');
  for (std::uint64_t left = size; left > 0;) {
    const auto n = std::min<std::uint64_t>(left, piece.size());
    out.write(piece.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Returns nothing on success, otherwise the reason to hand to transfer_usage(); out may then be
// partly filled.
std::optional<std::string> parse_transfer_options(int argc, char** argv, TransferOptions& out) {
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      // Moves i on to the value, so the loop does not take it for an option.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
        return argv[++i];
      };
      if (a == "--size") out.size = std::stoull(value());
      else if (a == "--rounds") out.rounds = std::stoi(value());
      else if (a == "--fake") out.fake_binary = value();
      else if (a == "--curl") out.curl = value();
      else if (a == "--keep") out.keep = true;
      else return "unknown argument " + a;
    }
  } catch (const std::exception& e) {
    // Also reached when stoull or stoi throws on text that is no number or is out of range.
    return std::string(e.what());
  }
  if (out.rounds < 1 || out.size == 0) return std::string("--rounds and --size must be positive");
  return std::nullopt;
}

// Returns 2, the exit status for bad arguments, so that main can return this call directly.
int transfer_usage(const std::string& name, const std::string& why) {
  std::cerr << name << ": " << why << "\n"
            << "usage: " << name << " [--size BYTES] [--rounds N] [--fake PATH] [--curl PATH] [--keep]\n";
  return 2;
}

}  // namespace zarvo::bench
