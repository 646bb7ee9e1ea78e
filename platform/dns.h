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

// The flush command's program does not exist (not installed, or not in PATH). The text names
// the command and the reason.
struct CommandMissing : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs the flush command `configured` (argv, the program looked up in PATH; empty: the
// system's, "resolvectl flush-caches" on Linux), waits for it to end and discards its output.
// Throws CommandFailed when the command fails, CommandMissing when its program is not found,
// and std::runtime_error when it cannot be started otherwise or waited for. Tests, which must
// not flush the real cache, name a command of theirs.
void flush_resolver_cache(const std::vector<std::string>& configured);

// The command that flush_resolver_cache(configured) runs.
std::vector<std::string> resolver_flush_command(const std::vector<std::string>& configured);

// For the platform layer: the command of this platform when none is set, and the words of a
// command joined by blanks as messages show it.
std::vector<std::string> default_resolver_flush_command();
std::string shown_command(const std::vector<std::string>& argv);

}  // namespace zarvo
