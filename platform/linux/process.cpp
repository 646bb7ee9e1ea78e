/*
 * Starts a child with posix_spawn and later collects its exit status with waitpid. The constructor
 * sets pid_; wait_for() polls and kill() blocks, and both store the decoded status in exit_code_.
 * Once that is set, neither uses the pid again, because the kernel may give a reaped number to
 * another process. There is no locking, so calls on one object must not overlap.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace zarvo {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Exit codes run from 0 to 255, so a negative result cannot be mistaken for one: exit(3) gives 3,
// SIGKILL gives -9.
ExitCode decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// RAII for the two spawn objects, so every early return releases them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // Each flag is set only after its init succeeded, since destroying an uninitialised spawn object
  // is undefined.
  bool actions_ok = false, attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& argv,
                           const std::filesystem::path& cwd) {
  const std::string shown = argv.empty() ? program.string() : argv.front();
  // The posix_spawn family returns the error number instead of setting errno, so it is passed in.
  auto fail = [&](int err) { return ProcessError("cannot start " + shown + ": " + errno_text(err)); };

  SpawnSetup s;
  if (int e = posix_spawn_file_actions_init(&s.actions)) throw fail(e);
  s.actions_ok = true;
  if (int e = posix_spawnattr_init(&s.attr)) throw fail(e);
  s.attr_ok = true;
  if (int e = posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) throw fail(e);
  if (int e = posix_spawn_file_actions_addchdir_np(&s.actions, cwd.c_str())) throw fail(e);
  // A group of its own: kill() then reaches the child's own children too.
  if (int e = posix_spawnattr_setpgroup(&s.attr, 0)) throw fail(e);
  // The child starts with default signal handling whatever the parent ignores.
  sigset_t all;
  sigfillset(&all);
  if (int e = posix_spawnattr_setsigdefault(&s.attr, &all)) throw fail(e);
  // Without an empty mask the child would inherit the signals blocked in the calling thread, such
  // as SIGTERM and SIGINT after take_stop_requests().
  sigset_t none;
  sigemptyset(&none);
  if (int e = posix_spawnattr_setsigmask(&s.attr, &none)) throw fail(e);
  // The attributes set above are ignored unless their flags are named here.
  if (int e = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK))
    throw fail(e);

  std::vector<char*> args;
  // args holds pointers into these strings, so the copy must stay alive and unchanged until
  // posix_spawn returns.
  std::vector<std::string> copy = argv.empty() ? std::vector<std::string>{program.string()} : argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = -1;
  // The chdir action runs in the child before the exec, so a relative path would be looked up
  // under `cwd`. With the caller in /a and `cwd` /b, "tool" must become /a/tool.
  const std::filesystem::path absolute = std::filesystem::absolute(program);
  if (int e = posix_spawn(&pid, absolute.c_str(), &s.actions, &s.attr, args.data(), environ)) throw fail(e);
  pid_ = pid;
}

ChildProcess::~ChildProcess() {
  if (running()) {
    try {
      kill();
    } catch (...) {
      // Nothing more can be done for a child that cannot be reaped.
    }
  }
}

std::optional<ExitCode> ChildProcess::wait_for(double seconds) {
  if (exit_code_) return exit_code_;
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(std::max(0.0, seconds)));
  // Short naps at first (most runs end quickly), then at most 50 ms between looks.
  auto nap = milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (r == static_cast<pid_t>(pid_)) {
      exit_code_ = decode(status);
      return exit_code_;
    }
    if (r < 0 && errno != EINTR) throw ProcessError("cannot wait for process " + std::to_string(pid_) + ": " + errno_text(errno));
    const auto now = steady_clock::now();
    // Tested after waitpid, so a wait of zero or negative seconds still looks once.
    if (now >= deadline) return std::nullopt;
    // The nap is cut to the time left, so the 1, 2, 4 ... 32, 50 ms steps do not overshoot the
    // deadline.
    std::this_thread::sleep_for(std::min<steady_clock::duration>(nap, deadline - now));
    nap = std::min(nap * 2, milliseconds(50));
  }
}

ExitCode ChildProcess::kill() {
  if (exit_code_) return *exit_code_;
  ::kill(-static_cast<pid_t>(pid_), SIGKILL);
  ::kill(static_cast<pid_t>(pid_), SIGKILL);  // in case the group was left
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) throw ProcessError("cannot reap process " + std::to_string(pid_) + ": " + errno_text(errno));
  exit_code_ = decode(status);
  return *exit_code_;
}

}  // namespace zarvo
