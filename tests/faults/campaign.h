// The fault campaign: the built agent runs against the fake service for many iterations
// while faults hit the network, the service's answers, the disk and the process itself.
// After each fault the agent must converge again, and the invariants below must hold.
//
// Invariants checked after every converged round:
//   - every document of the device folder tree is a local file with exactly the cloud's bytes,
//     and every new one the campaign put in the cloud still holds those bytes;
//   - every file the PC made is still there, unchanged, and the cloud holds the same bytes;
//   - no temporary file of a transfer or a state-file write reached the cloud;
//   - every state file the agent keeps reads back;
//   - an iteration after convergence uploads nothing and sends no logpoint.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agent_process.h"
#include "fake_infrakit.h"

namespace zarvo::faults {

// What the campaign counted; written as a table by write_report().
struct Tally {
  std::map<std::string, int> faults;  // injected, by kind
  std::map<std::string, std::string> skip_reason;  // kinds that could not run here, and why
  int iterations = 0;      // completed sync iterations of the agent, over all its runs
  int files_checked = 0;   // local and cloud files compared, over all checks
  int data_lost = 0;       // files missing, cut short or changed
  int repeated_transfers = 0;  // uploads or taken logpoints in an iteration after convergence
  int crashes = 0;         // agent exits the campaign did not cause
  int sanitizer_findings = 0;
  int kills = 0;
};

class Campaign {
 public:
  Campaign();
  ~Campaign();

  // Starts the agent and waits for its first complete iteration.
  void start();
  // Kills the agent with SIGKILL now and starts it again.
  void kill_and_restart();

  // Waits until `n` more iterations have ended ("end of sync."); false on time-out. Notes a
  // crash when the agent died on its own.
  bool wait_iterations(int n, std::chrono::seconds limit = std::chrono::seconds(120));
  // Waits until the log file gains a line holding `text` after the current end; false on
  // time-out.
  bool wait_log(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60));

  // Clears the faults, lets one iteration converge and one more run idle, then checks every
  // invariant; each broken one is a test failure naming `round`.
  void converge_and_check(const std::string& round);
  // Right after a faulted iteration, before anything converges: every new cloud document the
  // campaign made is on the PC whole or not at all (a short download never stands as the
  // file, even for one iteration).
  void check_whole_or_absent(const std::string& round);

  // --- changes between rounds
  // A new cloud document in the device tree (folder below the device folder, "" for itself).
  void add_cloud_document(const std::string& subfolder, const std::string& name, std::size_t size);
  // New bytes and a later timestamp for an existing cloud document.
  void update_cloud_document(const std::string& subfolder, const std::string& name, std::size_t size);
  // A new file made on the PC below the project folder; it must reach the cloud.
  void add_local_file(const std::filesystem::path& relative, std::size_t size);
  // New bytes of another size than any version the PC wrote before, and a new modification
  // time, for a file the PC made; the new version must reach the cloud.
  void edit_local_file(const std::filesystem::path& relative);

  // --- what a round may check besides the invariants
  // Log lines so far; a position for the two calls below.
  std::size_t log_size() const;
  // The messages of the WARNING lines after `from` that hold `part`.
  std::vector<std::string> warnings_since(std::size_t from, const std::string& part) const;
  // Copies in the backup area of files the PC made (each a user edit the agent put aside).
  std::vector<std::filesystem::path> backup_copies_of_own_files() const;
  // Versions the PC wrote that went up more than once (storage PUTs answered 200 with their
  // size, over every iteration so far): each with its count.
  std::map<std::filesystem::path, int> versions_sent_twice() const;

  fake::Server& cloud() { return *srv_; }
  pid_t agent_pid() const;
  std::mt19937_64& rng() { return rng_; }
  Tally& tally() { return tally_; }
  std::filesystem::path project_dir() const;
  std::filesystem::path data_root() const;
  const std::string& project_uuid() const { return project_; }
  static std::string device_path();  // "/00 ZARVO-PILOT-DATA/<user>_<serial>"

  // Mounts a small tmpfs on the data root (before start()); false when this machine does not
  // allow it (no privilege).
  bool mount_small_data_root(std::size_t bytes, std::string& why);

  // The campaign table, to `file` (Markdown) and standard output.
  void write_report(const std::filesystem::path& file) const;

 private:
  void check_agent_alive();
  void scan_sanitizer_output();
  int ended_iterations() const;

 public:
  std::string log_tail(std::size_t n = 40) const;

 private:
  std::string bytes(std::size_t size);

  std::unique_ptr<fake::Server> srv_;
  std::unique_ptr<e2e::Workdir> wd_;
  std::unique_ptr<e2e::AgentProcess> agent_;
  std::string project_;
  std::mt19937_64 rng_;
  Tally tally_;
  int iterations_before_run_ = 0;  // "end of sync." lines of earlier agent runs
  std::map<std::filesystem::path, std::string> local_made_;  // relative path -> bytes
  std::map<std::filesystem::path, std::string> cloud_made_;  // new cloud documents -> bytes
  // Every version the campaign put into the cloud, updates included -> bytes: the cloud must
  // still hold it at the end (nothing older went up over it).
  std::map<std::filesystem::path, std::string> cloud_versions_;
  // Every version the PC wrote, by its size (unique over the campaign) -> path.
  std::map<std::size_t, std::filesystem::path> local_versions_;
  // Storage PUTs answered 200, by body size, over every iteration so far.
  std::map<std::size_t, int> puts_by_size_;
  void count_puts();
  std::size_t sanitizer_scanned_ = 0;
  bool mounted_ = false;
  std::vector<std::string> dead_outputs_;  // stderr of agent runs that ended
};

}  // namespace zarvo::faults
