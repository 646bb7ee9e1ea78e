// The agent's accumulated running time and the number of its passes.
//
// The working folder's "running_time" holds {"seconds": N, "passes": P}: the seconds the agent
// has run, summed over all its runs, and the number of passes begun. The running time advances
// by the monotonic clock while the agent runs, so setting the PC's clock (60 days back, or
// forward again) never moves it. The file is written with the one atomic replace at the start
// of each pass and at no other time; a run that is killed loses at most the time since its last
// pass began, so the counter only ever lags. A missing file starts both at zero; a damaged one
// too, after one WARNING.
//
// One object is shared by every copy of the settings; it may be read from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "platform/clock.h"
#include "platform/env.h"

namespace zarvo {

inline constexpr const char* kRunningTimeFile = "running_time";

class RunningTime {
 public:
  // Begins a pass: the first call reads `file` (and measures from then on), every call counts
  // one pass and stores the running time and the count in `file`. A failed write is one
  // WARNING per process; the counter goes on in memory. Returns the number of the pass.
  std::uint64_t begin_pass(const std::filesystem::path& file, Clock& clock, Env& env = Env::system());

  // The running time in seconds now: as stored when it was read, plus the monotonic time
  // since (before the first pass: the monotonic time since the first call).
  std::int64_t seconds(Clock& clock);

  // The number of the running pass (0 before the first).
  std::uint64_t pass() const;

 private:
  std::int64_t seconds_locked(Clock& clock);

  mutable std::mutex mutex_;
  bool started_ = false;
  bool loaded_ = false;
  bool write_failed_ = false;
  std::int64_t base_ = 0;  // seconds as stored
  std::chrono::steady_clock::time_point since_;
  std::uint64_t pass_ = 0;
};

}  // namespace zarvo
