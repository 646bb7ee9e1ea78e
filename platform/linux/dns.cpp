/*
 * Runs the resolver flush command as a child process, waits for it and turns its outcome into a
 * normal return or an exception. The argument vector comes from resolver_flush_command, and
 * shown_command renders it for each message.
 */
#include "platform/dns.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace zarvo {

std::vector<std::string> default_resolver_flush_command() { return {"resolvectl", "flush-caches"}; }

void flush_resolver_cache(const std::vector<std::string>& configured) {
  const std::vector<std::string> argv = resolver_flush_command(configured);
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which must stay alive and unchanged until the
  // spawn has returned.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The output is captured by nobody: both streams go to /dev/null, stdin is closed off too.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp returns its error number, so `err` is examined here and not errno.
  int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    const std::string what = "cannot start '" + shown_command(argv) + "': " + std::strerror(err);
    if (err == ENOENT || err == ENOTDIR) throw CommandMissing(what);
    throw std::runtime_error(what);
  }

  int status = 0;
  // A signal handler can interrupt the wait; retrying on EINTR keeps the child from being left
  // unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("cannot wait for '" + shown_command(argv) + "': " + std::strerror(errno));
  }
  if (WIFEXITED(status)) {
    // Exit status 1, for example, throws CommandFailed with a text ending in "returned non-zero
    // exit status 1."
    if (WEXITSTATUS(status) != 0)
      throw CommandFailed("Command '" + shown_command(argv) + "' returned non-zero exit status " +
                          std::to_string(WEXITSTATUS(status)) + ".");
    return;
  }
  if (WIFSIGNALED(status))
    throw CommandFailed("Command '" + shown_command(argv) + "' died with signal " + std::to_string(WTERMSIG(status)) + ".");
  throw std::runtime_error("'" + shown_command(argv) + "' ended abnormally");
}

}  // namespace zarvo
