/*
 * Launches the agent binary as a child process in a throwaway folder and lets tests watch it
 * through its exit status, output files and log. A Workdir comes first: it lays out the folder and
 * fills `env`, which a test may change up to the moment it builds an AgentProcess, since the
 * constructor copies the map into the child's environment. From then on the two meet only on disk:
 * the child writes its log below the folder, and log_lines() rereads that file from the start on
 * each call. AgentProcess records the exit in `status_` once the child is reaped, and wait_exit(),
 * running() and kill() all rely on it.
 */
#include "agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.h"

namespace zarvo::e2e {

namespace fs = std::filesystem;

fs::path agent_binary() { return fs::path(ZARVO_BINARY_DIR) / "zarvo-infrakit"; }
fs::path data_dir() { return fs::path(ZARVO_SOURCE_DIR) / "data"; }
fs::path fixture(const std::string& name) { return fs::path(ZARVO_SOURCE_DIR) / "tests" / "e2e" / "fixtures" / name; }

using test::slurp;

Workdir::Workdir() {
  // copy_file throws when a source file is missing, so a broken data folder fails the test here
  // and not later inside the agent.
  for (const char* f : {"logo.png", "favicon_new.ico", "AmazonRootCA1.pem"})
    fs::copy_file(data_dir() / f, path() / f);
  fs::create_directories(path() / "home");
  fs::create_directories(path() / "run");
  fs::permissions(path() / "run", fs::perms::owner_all);
  // This map is the child's whole environment, because execve passes nothing else on. PATH alone
  // is taken from the test's own environment, with a fallback since a std::string cannot be built
  // from a null pointer.
  env = {
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : ""},
      {"QT_QPA_PLATFORM", "offscreen"},
      {"HOME", (path() / "home").string()},
      {"XDG_CONFIG_HOME", (path() / "home" / ".config").string()},
      {"XDG_CACHE_HOME", (path() / "home" / ".cache").string()},
      {"XDG_RUNTIME_DIR", (path() / "run").string()},
      // A bus address that leads nowhere: no toast reaches a real desktop.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (path() / "no-bus").string()},
      {"ZARVO_LOCK_FILE", (path() / "run" / "zarvo-infrakit.lock").string()},
      {"ZARVO_DATA_ROOT", (path() / "data-root").string()},
      {"ZARVO_HOSTS_FILE", (path() / "hosts").string()},
      {"ZARVO_CA_BUNDLE", fixture("base.pem").string()},
      {"SSL_CERT_FILE", fixture("system.pem").string()},
      {"SSL_CERT_DIR", (path() / "no-cert-dir").string()},
  };
}

std::optional<fs::path> Workdir::log_file() const {
  std::error_code ec;
  // The error_code overloads keep a missing "logs" folder from throwing: `ec` is set, the loop
  // body never runs and the result is nullopt. Tests poll this before the agent has created the
  // folder.
  for (fs::directory_iterator it(path() / "logs", ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.starts_with("log_") && name.ends_with(".log")) return it->path();
  }
  return std::nullopt;
}

std::string Workdir::log_text() const {
  auto f = log_file();
  return f ? slurp(*f) : std::string();
}

std::vector<LogLine> Workdir::log_lines() const {
  static const std::regex line_re(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}) - (DEBUG|INFO|WARNING|ERROR|CRITICAL) - (.*)$)");
  std::vector<LogLine> lines;
  std::string text = log_text();
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find("\r\n", pos);
    if (end == std::string::npos) break;  // a line still being written
    std::string line = text.substr(pos, end - pos);
    pos = end + 2;
    std::smatch m;
    if (std::regex_match(line, m, line_re)) {
      // The submatches point into `line`, which dies with this iteration, so they are copied into
      // the strings of the LogLine here.
      lines.push_back({m[1], m[2], m[3]});
    } else if (!lines.empty()) {
      lines.back().message += "\n" + line;  // a message of several lines
    } else {
      ADD_FAILURE() << "log file does not start with a record: \"" << line << "\"";
    }
  }
  return lines;
}

AgentProcess::AgentProcess(const Workdir& wd, std::vector<std::string> args) {
  // Numbers the output files across the whole test process, so a second agent in the same Workdir
  // does not truncate the output of the first.
  static int counter = 0;
  ++counter;
  out_path_ = wd.path() / ("agent-" + std::to_string(counter) + ".out");
  err_path_ = wd.path() / ("agent-" + std::to_string(counter) + ".err");

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::string bin = agent_binary().string();
  std::vector<std::string> argv_s{bin};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  for (const auto& [k, v] : wd.env) env_s.push_back(k + "=" + v);
  // These arrays hold pointers into the strings of `argv_s` and `env_s`, so both vectors must be
  // complete before this point: adding to them later could move the strings. The closing nullptr
  // marks the end of each array for execve.
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string dir = wd.path().string(), out = out_path_.string(), err = err_path_.string();

  pid_ = ::fork();
  if (pid_ == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int n = ::open("/dev/null", O_RDONLY);
    // A failed setup ends the child with 127, the same status as a failed execve, and wait_exit()
    // reports it like any other exit.
    if (o < 0 || e < 0 || n < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ < 0) ADD_FAILURE() << "fork failed";
}

AgentProcess::~AgentProcess() { kill(); }

std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_ && pid_ > 0) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A normal exit gives its own code, and death by a signal gives 128 plus the signal number,
      // as in a shell: exit(2) yields 2, SIGTERM (15) yields 143. The value is kept because a
      // reaped child cannot be waited for again.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    // The deadline is tested after waitpid, so a limit of 0 still polls once; running() depends on
    // that.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

bool AgentProcess::running() { return !wait_exit(std::chrono::milliseconds(0)); }

void AgentProcess::kill() {
  // Once `status_` is set the pid has been reaped and the system may give it to another process,
  // so it must not be signalled again.
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, so this blocking wait ends soon; it also reaps the child, which
  // would otherwise stay a zombie.
  int st = 0;
  ::waitpid(pid_, &st, 0);
  status_ = 128 + SIGKILL;
}

std::string AgentProcess::out() const { return slurp(out_path_); }
std::string AgentProcess::err() const { return slurp(err_path_); }

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is tested before the clock, so it runs at least once even with a limit of 0,
    // and once more after the last sleep.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool has_line(const std::vector<LogLine>& lines, const std::string& level, const std::string& message) {
  for (const auto& l : lines)
    if (l.level == level && l.message == message) return true;
  return false;
}

}  // namespace zarvo::e2e
