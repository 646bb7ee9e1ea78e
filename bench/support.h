// What the benchmarks share: the fake service as a child process, its control API, resident
// memory and CPU readings of this process, medians, and running a peer tool.
//
// Linux only (reads /proc). Every benchmark measures the agent and a peer tool in the same
// run on the same data, and reports ratios; the absolute figures are printed beside them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/http.h"
#include "log/logger.h"
#include "settings/settings.h"

namespace zarvo::bench {

// A fake-infrakit child process on loopback, TLS with its own CA. The destructor stops it.
class FakeService {
 public:
  // Starts `binary` with `seed` (a JSON file) in `dir` (its TLS files go to dir/tls) and waits
  // until it serves. `extra` are more command-line arguments. Throws std::runtime_error when
  // it ends or does not serve within two minutes.
  FakeService(const std::string& binary, const std::filesystem::path& seed, const std::filesystem::path& dir,
              const std::vector<std::string>& extra = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  const std::string& base_url() const { return base_url_; }  // https://127.0.0.1:PORT/kuura
  std::string origin() const;                                // https://127.0.0.1:PORT
  const std::filesystem::path& ca_pem() const { return ca_; }
  pid_t pid() const { return pid_; }

  // The control API (no key), over a client that trusts the fake's CA.
  nlohmann::ordered_json control(http::Method method, const std::string& path,
                                 const nlohmann::ordered_json& body = nullptr) const;
  void clear_journal() const;
  nlohmann::ordered_json journal() const;  // the list of journal entries, oldest first

 private:
  pid_t pid_ = -1;
  std::string base_url_;
  std::filesystem::path ca_;
  http::Config control_net_;
};

// The fake binary: --fake PATH, else the one built beside the benchmarks.
std::string default_fake_binary();

// The options of the large-file benchmarks: --size BYTES --rounds N --fake PATH --curl PATH
// --keep. Returns an error text for a bad command line, nothing when it was read.
struct TransferOptions {
  std::uint64_t size = 1ull << 30;
  int rounds = 3;
  bool keep = false;
  std::string curl = "curl";
  std::string fake_binary = default_fake_binary();
};
std::optional<std::string> parse_transfer_options(int argc, char** argv, TransferOptions& out);
// Prints `why` and the usage line of the large-file benchmark `name`; returns the exit code 2.
int transfer_usage(const std::string& name, const std::string& why);

// A temporary folder, removed at the end unless keep() was called.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

// Points `settings` at the fake: base URL, working folder with the fake's CA as
// "AmazonRootCA1.pem", "amazon_cert.pem" and the agent's own CA bundle, and the call limits of
// the environment (ZARVO_CALL_TIMEOUT, ...) as the agent takes them.
void trust_fake(const FakeService& fake, const std::filesystem::path& workdir, Settings& settings);

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
long status_kib(const char* field);
// Lets VmHWM start again from the current resident size.
void reset_peak();
// CPU seconds (user + system) of this process so far, all threads.
double cpu_seconds();
// The same for another process, from /proc/PID/stat; -1 when it cannot be read.
double cpu_seconds_of(pid_t pid);
// VmRSS of another process in KiB; -1 when it cannot be read.
long rss_kib_of(pid_t pid);

double median(std::vector<double> v);
double now_seconds();  // a monotonic clock

// Runs argv (no shell) with standard output to `out` (or /dev/null when empty); returns the
// exit status, -1 when it could not run or was killed.
int run(const std::vector<std::string>& argv, const std::filesystem::path& out = {});

// Takes the log lines queued so far off the log (a benchmark has no log drain of its own):
// those the log window shows (INFO and above, not the file-only ones), oldest first.
std::vector<LogRecord> take_log();

// Drops the log lines queued so far and returns how many ERROR or CRITICAL lines were among
// them; the first few of those are printed.
int drain_log(bool print_errors = true);

void write_file(const std::filesystem::path& path, const std::string& bytes);
// A file of `size` bytes (content irrelevant), written in pieces.
void write_sized_file(const std::filesystem::path& path, std::uint64_t size);

}  // namespace zarvo::bench
