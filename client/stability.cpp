/*
 * Decides whether a file may go up now by comparing its size and modification time across waits,
 * and copies it when it never settles. An upload's first comparison runs on the caller's thread;
 * after a change the remaining ones move to a pool thread, while a map entry for the path marks
 * the check as running or failed. The pass counter gives failures their age. take_failed() has to
 * be asked before check(), which discards an old failure. The mutex guards the map and the counter
 * and is not held during the waits. take_snapshot() works apart from the watch and returns a
 * Snapshot that owns its copy.
 */
#include "client/stability.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "client/http.h"
#include "client/upload.h"
#include "log/logger.h"
#include "platform/fs.h"
#include "platform/long_fs.h"
#include "platform/replace_file.h"
#include "platform/temp_name.h"
#include "platform/worker_pool.h"

namespace zarvo {

namespace fs = std::filesystem;

std::int64_t FileState::seconds() const {
  // The epoch of file_clock differs between platforms, so the time is converted to the system
  // clock before it is counted; 12.9 s after the epoch gives 12.
  const auto sys = std::chrono::file_clock::to_sys(time);
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

FileState file_state(const fs::path& path) {
  // Read first, so that a missing file throws here; the test for a regular file alone would let it
  // pass as size 0.
  const auto time = modification_time(path);
  return {time, lfs::is_regular_file(path) ? lfs::file_size(path) : 0};
}

StabilityStep stability_step(const fs::path& path, int check, Clock& clock, double max_wait, Event* stop) {
  const auto before = file_state(path);
  const double wait = backoff_seconds(check, max_wait);
  log_file_only(Level::Info, "Waiting " + std::to_string(static_cast<long long>(wait)) + " sec. (attempt " +
                                 std::to_string(check + 1) + ")");
  if (stop) {
    if (clock.wait(*stop, wait)) return StabilityStep::Stopped;
  } else {
    clock.sleep(wait);
  }
  const auto after = file_state(path);
  const std::string shown = printable(path.string());
  if (before == after) {
    log_window(Level::Info, "File " + shown + " stabil.");
    return StabilityStep::Stable;
  }
  log_window(Level::Warning, "File " + shown + " has changed in meantime " + std::to_string(check + 1) + ".");
  return StabilityStep::Changed;
}

// ---------------------------------------------------------------------------------------
// The watch

namespace {

void log_still_changing(const fs::path& path) {
  log_window(Level::Info, "File " + printable(path.string()) + " is still changing: it is tried again at the next pass.");
}

void log_not_stable(const fs::path& path) {
  log_window(Level::Error, "File " + printable(path.string()) + " is not stabil after " +
                               std::to_string(kStabilityChecks) + " attempts.");
  log_window(Level::Error, kBeingEdited);
}

}  // namespace

StabilityWatch::StabilityWatch()
    : pool_(std::make_unique<WorkerPool>(
          WorkerPool::Options{kBackgroundChecks, kBackgroundChecks, WorkerPool::OnFailure::Continue, "stability"})) {}

StabilityWatch::~StabilityWatch() {
  // Set before the pool goes: joining a thread that is still in its wait would otherwise hold up
  // the destructor for as much as 10 s.
  stop_.set();
  pool_.reset();  // the running checks see the stop at their wait and end
}

void StabilityWatch::new_pass() {
  std::lock_guard lock(mutex_);
  ++pass_;
  // With kSnapshotPasses = 2, a failure of pass 5 survives passes 6 and 7 and is erased when pass
  // 8 begins. Running entries stay whatever their age, since their thread still has to settle
  // them.
  for (auto it = entries_.begin(); it != entries_.end();)
    it = !it->second.running && pass_ - it->second.pass > kSnapshotPasses ? entries_.erase(it) : std::next(it);
}

void StabilityWatch::failed(const std::string& key) {
  std::lock_guard lock(mutex_);
  // Stamped with the pass in which the check ended, not the one that started it, so a long check
  // does not use up its own snapshot passes. It takes the mutex itself, so the caller must not
  // hold it.
  entries_[key] = Entry{false, pass_};
}

void StabilityWatch::background(const fs::path& path, Clock& clock, double max_wait) {
  const std::string key = path.string();
  try {
    // Starts at 1 because check() has already made comparison 0. With the default maximum the
    // waits left are 2, 4, 8 and 10 s, 24 s in all.
    for (int check = 1; check < kStabilityChecks; ++check) {
      switch (stability_step(path, check, clock, max_wait, &stop_)) {
        case StabilityStep::Changed:
          continue;
        case StabilityStep::Stable:
        case StabilityStep::Stopped: {
          // Settled: the next pass checks it afresh (one wait) and uploads it.
          std::lock_guard lock(mutex_);
          entries_.erase(key);
          return;
        }
      }
    }
    log_not_stable(path);
    failed(key);
  } catch (const std::exception&) {
    // The file went away or cannot be read: the next pass finds out what became of it.
    std::lock_guard lock(mutex_);
    entries_.erase(key);
  }
}

StabilityWatch::Outcome StabilityWatch::check(const fs::path& path, Clock& clock, double max_wait) {
  const std::string key = path.string();
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it != entries_.end()) {
      if (it->second.running) {
        log_still_changing(path);
        return Outcome::StillChanging;
      }
      entries_.erase(it);  // a failure nobody took: this upload checks afresh
    }
  }
  // Runs without the mutex, as it waits: other uploads can use the watch meanwhile, and the map
  // may have changed by the time it is locked again below.
  if (stability_step(path, 0, clock, max_wait) == StabilityStep::Stable) return Outcome::Settled;

  bool started = false;
  {
    std::lock_guard lock(mutex_);
    std::size_t running = 0;
    for (const auto& [k, e] : entries_) running += e.running;
    // count() comes first because operator[] would insert a missing key, and a new Entry starts as
    // running.
    if (entries_.count(key) && entries_[key].running) {
      started = true;  // another upload of the file handed its check over meanwhile
    } else if (running < kBackgroundChecks) {
      // Entered before the task is submitted, under the same lock, so the task cannot try to erase
      // its entry before it exists, and two uploads cannot both take the last free place.
      entries_[key] = Entry{true, pass_};
      try {
        // The path is copied into the task but the clock is held by reference, so the clock must
        // outlive the background check.
        started = pool_->submit([this, path, &clock, max_wait] { background(path, clock, max_wait); });
      } catch (const std::system_error&) {
        started = false;  // no thread to be had: the check goes on here
      }
      // A running entry without a task would never be cleared, and each later check of this file
      // would end as StillChanging.
      if (!started) entries_.erase(key);
    }
  }
  if (started) {
    log_still_changing(path);
    return Outcome::StillChanging;
  }
  // No room in the background: the rest of the check runs here.
  for (int check = 1; check < kStabilityChecks; ++check)
    if (stability_step(path, check, clock, max_wait) == StabilityStep::Stable) return Outcome::Settled;
  log_not_stable(path);
  // Recorded as a background failure would be, so take_failed() offers the snapshot whichever way
  // the check ran.
  failed(key);
  return Outcome::StillChanging;
}

bool StabilityWatch::take_failed(const fs::path& path) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(path.string());
  if (it == entries_.end() || it->second.running || pass_ - it->second.pass > kSnapshotPasses) return false;
  // Erased under the lock that found it, so of two uploads asking at once only one gets the
  // snapshot.
  entries_.erase(it);
  return true;
}

bool StabilityWatch::checking(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(path.string());
  return it != entries_.end() && it->second.running;
}

void StabilityWatch::wait_idle() { pool_->wait(); }

// ---------------------------------------------------------------------------------------
// Snapshots

namespace {

void remove_copy(Env& env, const fs::path& copy) {
  // An empty path marks a Snapshot whose copy was moved to another one.
  if (copy.empty()) return;
  try {
    // Errors end here as a warning because the callers are a destructor and a noexcept assignment,
    // where an escaping exception would end the program.
    env.remove(copy);
  } catch (const std::exception& e) {
    log_window(Level::Warning, "The copy " + printable(copy.string()) + " could not be removed: " + printable(e.what()));
  }
}

}  // namespace

Snapshot::~Snapshot() { remove_copy(*env_, copy_); }

Snapshot::Snapshot(Snapshot&& other) noexcept
    : copy_(std::exchange(other.copy_, fs::path())), state_(other.state_), env_(other.env_) {}

Snapshot& Snapshot::operator=(Snapshot&& other) noexcept {
  if (this != &other) {
    // The copy held so far goes first, through its own Env, because its path is overwritten next
    // and nothing else would remove it.
    remove_copy(*env_, copy_);
    copy_ = std::exchange(other.copy_, fs::path());
    state_ = other.state_;
    env_ = other.env_;
  }
  return *this;
}

std::optional<Snapshot> take_snapshot(const fs::path& file, const fs::path& folder, Clock& clock, Env& env) {
  const std::string shown = printable(file.string());
  try {
    for (int attempt = 0; attempt < kSnapshotTries; ++attempt) {
      // Quiet before the copy: a write in the same tick of the file system's clock as the
      // last one would not move the time, a write after a quiet wait does.
      const FileState before = file_state(file);
      clock.sleep(kSnapshotQuiet);
      // A change during the quiet wait uses up one try; six tries wait 3 s in all at most.
      if (file_state(file) != before || !lfs::is_regular_file(file)) continue;
      const fs::path copy = folder / agent_temp_name();
      copy_to_new_file(file, copy, 0600, env);
      Snapshot snap(copy, before, env);  // removes the copy unless it is handed on
      std::error_code ec;
      const auto copied = lfs::file_size(copy, ec);
      // The last comparison catches a write during the copying, and the size test catches a copy
      // that came out short or long. Leaving the loop body destroys snap and with it the rejected
      // copy.
      if (file_state(file) != before || ec || copied != before.size) continue;
      log_window(Level::Info, "File " + shown + " keeps changing: a copy taken while it was unchanged goes up (" +
                                  std::to_string(before.size) + " bytes).");
      // Moved into the result, which empties the path of the local snap, so its destructor leaves
      // the copy in place.
      return snap;
    }
    // Reached only when the tries are used up; an exception from one of them skips the rest and is
    // reported below.
    log_window(Level::Warning, "File " + shown + " did not stay unchanged for a copy: it is tried again at the next pass.");
  } catch (const std::exception& e) {
    log_window(Level::Warning,
               "No copy of " + shown + " could be taken (" + printable(e.what()) + "): it is tried again at the next pass.");
  }
  return std::nullopt;
}

}  // namespace zarvo
