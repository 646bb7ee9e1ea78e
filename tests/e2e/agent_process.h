// Runs the built agent as a child process in a working folder of its own, offscreen, with an
// environment made from scratch: nothing of the user's home, desktop, session bus or real
// data root reaches it. Every process a test starts is killed when its AgentProcess ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace zarvo::e2e {

// The built agent and the project's data files.
std::filesystem::path agent_binary();
std::filesystem::path data_dir();
std::filesystem::path fixture(const std::string& name);

// One line of the day's log file, split.
struct LogLine {
  std::string time;   // "2026-12-20 20:06:54,123"
  std::string level;  // "INFO"
  std::string message;
};

// A working folder with the data files, and the environment of every agent started in it.
class Workdir {
 public:
  Workdir();  // logo.png, favicon_new.ico and AmazonRootCA1.pem copied in
  const std::filesystem::path& path() const { return dir_.path(); }
  std::map<std::string, std::string> env;

  // The records of the day's log file ("time - LEVEL - message", CR LF). A line that does not
  // start a record continues the message before it (an empty line after a message that ends
  // with a line break makes it end with "\n").
  std::vector<LogLine> log_lines() const;
  // The raw bytes of the log file ("" when there is none).
  std::string log_text() const;
  std::optional<std::filesystem::path> log_file() const;

 private:
  test::TempDir dir_;
};

class AgentProcess {
 public:
  // Starts the agent in `wd` with `args`; standard output and error go to files.
  AgentProcess(const Workdir& wd, std::vector<std::string> args = {});
  ~AgentProcess();  // kills the process when it still runs
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Waits for the exit; its status, or nothing when it still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  bool running();
  void kill();

  std::string out() const;  // standard output so far
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path out_path_, err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Polls `done` every 20 ms until it holds or `limit` has passed; returns its last value.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Whether some line has this level and this message exactly.
bool has_line(const std::vector<LogLine>& lines, const std::string& level, const std::string& message);

}  // namespace zarvo::e2e
