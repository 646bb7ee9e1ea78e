/*
 * Runs desktop.sh in child bash processes. The constructor forks a long-lived "start" child, waits
 * for desktop.env to appear and loads its KEY=VALUE lines into env_, which prepare() later copies
 * into the agent's environment. choose() and notifications() each run the script once more on the
 * same folder and wait for it to end. Standard error goes to .err files in that folder, and the
 * exceptions quote their tails.
 */
#include "tray_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zarvo::scenario {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string script() { return (fs::path(ZARVO_SOURCE_DIR) / "tests" / "scenarios" / "desktop.sh").string(); }

// Runs `args` with `env` added to this process's environment; returns its status and standard
// output. Standard error goes to `err_file`.
int run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, std::string* out,
        const fs::path& err_file) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
  // Everything that allocates happens before the fork, so the child only makes system calls until
  // execve.
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  // argv and envp point into args_copy and env_s, so neither may change or go away before execve.
  auto args_copy = args;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string err = err_file.string();
  pid_t pid = ::fork();
  if (pid == 0) {
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(pipefd[1], 1);
    if (e >= 0) ::dup2(e, 2);
    ::close(pipefd[0]);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  // The parent's write end is closed by now; left open, it would keep the read loop from ever
  // reaching end of file.
  std::string text;
  char buf[4096];
  // Output is drained before waitpid, since a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (out) *out = text;
  // A script killed by signal 9 gives 137, as in a shell; 127 also stands for a failed execve.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string tail_of(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

}  // namespace

TrayDriver::TrayDriver(const fs::path& dir) : dir_(dir / "desktop") {
  fs::create_directories(dir_);
  const std::string bash = "/bin/bash", sh = script(), d = dir_.string(), err = (dir_ / "desktop.err").string();
  desktop_ = ::fork();
  if (desktop_ == 0) {
    // A process group of its own, so that ending it ends the bus, Xvfb, dunst and trayer.
    ::setpgid(0, 0);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int n = ::open("/dev/null", O_RDWR);
    if (e >= 0) ::dup2(e, 2);
    if (n >= 0) ::dup2(n, 0), ::dup2(n, 1);
    ::execl(bash.c_str(), bash.c_str(), sh.c_str(), "start", d.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (desktop_ < 0) throw std::runtime_error("fork failed");
  ::setpgid(desktop_, desktop_);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(dir_ / "desktop.env")) {
    int st = 0;
    // WNOHANG gives 0 while the script runs and its pid once it has ended, so an early end is
    // reported at once, not after 30 s.
    if (::waitpid(desktop_, &st, WNOHANG) == desktop_) {
      desktop_ = -1;
      throw std::runtime_error("the desktop ended at its start: " + tail_of(dir_ / "desktop.err"));
    }
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the desktop did not come up within 30 s: " + tail_of(dir_ / "desktop.err"));
    std::this_thread::sleep_for(50ms);
  }
  std::ifstream in(dir_ / "desktop.env");
  for (std::string line; std::getline(in, line);) {
    // Only the first '=' splits, so "A=b=c" gives A the value "b=c"; lines without one are
    // skipped.
    auto eq = line.find('=');
    if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

TrayDriver::~TrayDriver() {
  if (desktop_ <= 0) return;
  ::kill(-desktop_, SIGTERM);
  int st = 0;
  // Waits up to 50 times 100 ms, about 5 s, for the script to end on SIGTERM; the SIGKILL after it
  // reaches group members that outlived that.
  for (int i = 0; i < 50 && ::waitpid(desktop_, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
  ::kill(-desktop_, SIGKILL);
  ::waitpid(desktop_, &st, WNOHANG);
}

void TrayDriver::prepare(std::map<std::string, std::string>& env) const {
  for (const auto& [k, v] : env_) env[k] = v;
  // Set after the copy, so it wins over a value from desktop.env.
  env["QT_QPA_PLATFORM"] = "xcb";
}

void TrayDriver::choose(const std::string& label) {
  std::string out;
  if (run({"/bin/bash", script(), "choose", dir_.string(), label}, {}, &out, dir_ / "choose.err") != 0)
    throw std::runtime_error("cannot choose \"" + label + "\" in the tray menu: " + tail_of(dir_ / "choose.err"));
}

std::vector<std::string> TrayDriver::notifications() const {
  std::string out;
  run({"/bin/bash", script(), "toasts", dir_.string()}, {}, &out, dir_ / "toasts.err");
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace zarvo::scenario
