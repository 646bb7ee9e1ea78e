// Flushing the system's DNS resolver cache.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace zarvo {

// The flush command ran and ended with a non-zero exit status or by a signal (often: no
// admin rights). The text names the command and its status.
struct CommandFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs the system's flush command ("resolvectl flush-caches" on Linux), waits for it to end
// and discards its output. Throws CommandFailed when the command fails, and
// std::runtime_error when it cannot be started or waited for.
void flush_resolver_cache();

// The command that flush_resolver_cache() runs (argv, the program looked up in PATH).
std::vector<std::string> resolver_flush_command();
// Replaces the command; an empty list restores the system's one. For tests, which must not
// flush the real cache.
void set_resolver_flush_command(std::vector<std::string> argv);

// For the platform layer: the command of this platform when none is set, and the words of a
// command joined by blanks as messages show it.
std::vector<std::string> default_resolver_flush_command();
std::string shown_command(const std::vector<std::string>& argv);

}  // namespace zarvo
