// Child processes: start a program with an argument list in a given folder, wait for it
// with a time bound, and stop it.
//
// No shell takes part: the arguments reach the program exactly as given, so text inside
// them (a file name with spaces, quotes or ";") is never read as a command.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarvo {

// A program that could not be started, or a wait that failed. what() names the program
// and the reason, e.g. "cannot start convert/X: No such file or directory".
class ProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a child ended: its exit code, or minus the number of the signal that ended it (a
// child killed by SIGKILL gives -9).
using ExitCode = int;

class ChildProcess {
 public:
  // Starts `program` (resolved against the caller's current folder, not `cwd`) with
  // `argv` as its argument vector (argv[0] is what the child sees as its own name) and
  // `cwd` as its current folder. Its standard input reads nothing; standard output and
  // error are the caller's. The child leads a process group of its own, so kill() reaches
  // whatever it starts in turn. Throws ProcessError when it cannot be started.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& argv,
               const std::filesystem::path& cwd);
  // Kills and reaps a child that is still running: no process outlives its owner.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until the child ends or `seconds` of real time have passed; the exit code, or
  // nothing when it is still running. Throws ProcessError when the wait itself fails.
  std::optional<ExitCode> wait_for(double seconds);

  // Kills the child's process group (SIGKILL) and reaps the child; its exit code.
  // Nothing happens to a child that has already been reaped.
  ExitCode kill();

  bool running() const { return !exit_code_; }

 private:
  long pid_ = -1;
  std::optional<ExitCode> exit_code_;
};

}  // namespace zarvo
