// Whether a file has stopped changing before it goes up, and what goes up when it never does.
//
// The stability check (ensure_file_stability() of client/upload.h) compares a file's size and
// modification time over a wait, up to five times, with the waits 1, 2, 4, 8 and 10 s: 25 s for
// a file that the machine-control software keeps rewriting. A StabilityWatch keeps those waits
// out of the upload phase: the upload itself makes the first check (one wait of 1 s, as for any
// file); when the file changed during it, the other four checks go on in the background, the
// upload stops for this pass, and the phase goes on without waiting for them. Until the check
// has ended, later passes skip the file at once. A check that ends with the file still changing
// logs the ERROR "The file is being edited by another process - uploading has stopped! It is
// tried again at the next pass.", and the next pass (or one of the two after it) uploads a
// snapshot of the file instead of the file itself: a copy taken while it stayed unchanged.
//
// A snapshot is consistent: the file's size and modification time (to the file system's
// precision) are the same before a quiet wait, after it, and after the copy, so no write fell
// into the copy; the copy lies in the working folder under an agent temporary name (never in
// the data root, where the scans would see it) and is removed when the upload is over.
//
// Threads: a watch is shared by the upload tasks of every pass (it lives in the sync engine's
// memory); its calls may come from any thread. Its background checks run on a small pool of
// its own, wait through the clock given to check(), and end at once when the watch is
// destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/event.h"

namespace zarvo {

class WorkerPool;

// The longest wait of the stability check, in seconds (the waits are min(2^check, this)).
inline constexpr double kStabilityMaxWait = 10;
// The ERROR after a stability check that ended with the file still changing.
inline constexpr const char* kBeingEdited =
    "The file is being edited by another process - uploading has stopped! It is tried again at the next pass.";
// A file whose check failed goes up as a snapshot in any of this many passes after the failure's.
inline constexpr std::uint64_t kSnapshotPasses = 2;
// A snapshot: the quiet wait before the copy, and how often it is tried before the pass gives up.
inline constexpr double kSnapshotQuiet = 0.5;
inline constexpr int kSnapshotTries = 6;
// Background checks at most at once; beyond, a check runs in the upload that asked for it.
inline constexpr std::size_t kBackgroundChecks = 32;

// What the stability check compares: the modification time to the file system's precision (a
// file written on within one second keeps its whole-second time) and the size.
struct FileState {
  std::filesystem::file_time_type time;
  std::uintmax_t size = 0;
  bool operator==(const FileState&) const = default;
  // The modification time in whole seconds since the epoch, the fraction dropped.
  std::int64_t seconds() const;
};

// The state of `path` now; a folder in the file's place has size 0. Throws
// std::filesystem::filesystem_error when it cannot be examined (missing, no access).
FileState file_state(const std::filesystem::path& path);

// One check of the stability check (`check` counts from 0): the state, the wait
// min(2^check, max_wait) s (logged as "Waiting N sec. (attempt check + 1)" to the log file
// only), the state again. Logs INFO "File {path} stabil." when they are equal, WARNING "File
// {path} has changed in meantime {check + 1}." otherwise. With `stop`, the wait ends when it is
// set (Stopped, nothing logged after the wait). Throws like file_state().
enum class StabilityStep { Stable, Changed, Stopped };
StabilityStep stability_step(const std::filesystem::path& path, int check, Clock& clock, double max_wait,
                             Event* stop = nullptr);

class StabilityWatch {
 public:
  StabilityWatch();
  ~StabilityWatch();  // ends the background checks (their waits end at once) and joins them
  StabilityWatch(const StabilityWatch&) = delete;
  StabilityWatch& operator=(const StabilityWatch&) = delete;

  // A new pass begins: a failed check older than kSnapshotPasses passes before it is forgotten.
  void new_pass();

  enum class Outcome {
    Settled,        // the file stayed unchanged over one wait: it may go up
    StillChanging,  // not now: INFO "File {path} is still changing: it is tried again at the next pass."
  };
  // The stability check of one upload of `path`, waiting through `clock`. A check of the file
  // still running gives StillChanging at once. Otherwise the first check runs here; when the
  // file changed during it, the rest of the check goes on in the background (here, when
  // kBackgroundChecks already run) and the result is StillChanging. Throws like file_state().
  Outcome check(const std::filesystem::path& path, Clock& clock, double max_wait = kStabilityMaxWait);

  // True, once, when the last check of `path` ended with the file still changing, in this pass
  // or in the kSnapshotPasses before it: the file goes up as a snapshot now.
  bool take_failed(const std::filesystem::path& path);

  // True while a background check of `path` runs.
  bool checking(const std::filesystem::path& path) const;
  // Waits until no background check runs (tests).
  void wait_idle();

 private:
  struct Entry {
    bool running = true;     // a background check runs; else the last check failed
    std::uint64_t pass = 0;  // the pass in which the check failed
  };
  void background(const std::filesystem::path& path, Clock& clock, double max_wait);
  void failed(const std::string& key);

  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // by path
  std::uint64_t pass_ = 0;
  Event stop_;
  std::unique_ptr<WorkerPool> pool_;  // last: its threads end before the rest goes
};

// A copy of a file taken while the file stayed unchanged; the copy is removed with it.
class Snapshot {
 public:
  Snapshot(std::filesystem::path copy, FileState state, Env& env) : copy_(std::move(copy)), state_(state), env_(&env) {}
  ~Snapshot();
  Snapshot(Snapshot&& other) noexcept;
  Snapshot& operator=(Snapshot&& other) noexcept;
  Snapshot(const Snapshot&) = delete;

  const std::filesystem::path& path() const { return copy_; }
  // The file's state while the copy was taken: what went up.
  const FileState& state() const { return state_; }

 private:
  std::filesystem::path copy_;
  FileState state_;
  Env* env_;
};

// Takes a snapshot of `file` into `folder` (the working folder): the state, a quiet wait of
// kSnapshotQuiet s through `clock`, the state again, the copy, the state again; the copy counts
// when all three states are equal (and the copy holds that size), else it is removed and the
// next of kSnapshotTries tries begins. Logs INFO "File {file} keeps changing: a copy taken while
// it was unchanged goes up ({size} bytes)." on success; on none, or when the copy cannot be
// made or the file examined, a WARNING that it is tried again at the next pass, and nothing.
std::optional<Snapshot> take_snapshot(const std::filesystem::path& file, const std::filesystem::path& folder,
                                      Clock& clock, Env& env = Env::system());

}  // namespace zarvo
