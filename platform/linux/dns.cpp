#include "platform/dns.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace zarvo {

namespace {

std::mutex command_mutex;
std::vector<std::string> command_override;

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

std::vector<std::string> resolver_flush_command() {
  std::lock_guard lock(command_mutex);
  if (!command_override.empty()) return command_override;
  return {"resolvectl", "flush-caches"};
}

void set_resolver_flush_command(std::vector<std::string> argv) {
  std::lock_guard lock(command_mutex);
  command_override = std::move(argv);
}

void flush_resolver_cache() {
  const std::vector<std::string> argv = resolver_flush_command();
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The output is captured by nobody: both streams go to /dev/null, stdin is closed off too.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) throw std::runtime_error("cannot start '" + joined(argv) + "': " + std::strerror(err));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("cannot wait for '" + joined(argv) + "': " + std::strerror(errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0)
      throw CommandFailed("Command '" + joined(argv) + "' returned non-zero exit status " +
                          std::to_string(WEXITSTATUS(status)) + ".");
    return;
  }
  if (WIFSIGNALED(status))
    throw CommandFailed("Command '" + joined(argv) + "' died with signal " + std::to_string(WTERMSIG(status)) + ".");
  throw std::runtime_error("'" + joined(argv) + "' ended abnormally");
}

}  // namespace zarvo
