// Event: a set/clear flag that threads can wait on.
//
// A waiter that started before a set() is woken even if clear() follows at once: every
// set() bumps a generation counter and a waiter returns when either the flag is set or the
// generation moved since it began waiting. This is what makes "set, then clear right after"
// (the wake-up of the interval wait) impossible to miss.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zarvo {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void clear();
  bool is_set() const;

  // Waits in real time until the event is set (or was set since the call began), or until
  // `timeout` has passed. Returns true when woken by a set. Most code waits through the
  // injectable clock (platform/clock.h) instead of calling this directly.
  bool wait_real(std::chrono::nanoseconds timeout);

  // The generation counter; moves on every set().
  std::uint64_t generation() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool flag_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace zarvo
