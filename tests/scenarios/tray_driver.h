// The agent's tray on a private X display (desktop.sh): a scenario chooses menu entries as a
// user does and reads back the toasts the notification daemon has shown.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zarvo::scenario {

class TrayDriver {
 public:
  // Starts the desktop in `dir`/desktop; throws std::runtime_error when it does not come up.
  explicit TrayDriver(const std::filesystem::path& dir);
  ~TrayDriver();  // ends the desktop and everything it started
  TrayDriver(const TrayDriver&) = delete;
  TrayDriver& operator=(const TrayDriver&) = delete;

  // Points the agent's environment at the display and the session bus.
  void prepare(std::map<std::string, std::string>& env) const;
  void attach(pid_t agent) { agent_ = agent; }

  // Chooses a menu entry by its label; throws std::runtime_error when the menu cannot be used.
  void choose(const std::string& label);
  // Every toast text (summaries and bodies) shown so far.
  std::vector<std::string> notifications() const;

 private:
  std::filesystem::path dir_;
  pid_t desktop_ = -1;
  pid_t agent_ = -1;
  std::map<std::string, std::string> env_;
};

}  // namespace zarvo::scenario
