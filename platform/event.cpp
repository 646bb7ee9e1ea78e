/*
 * One mutex guards both the flag and the counter, so waiters see them change together.
 */
#include "platform/event.h"

namespace zarvo {

void Event::set() {
  {
    std::lock_guard lock(mutex_);
    flag_ = true;
    ++generation_;
  }
  cv_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mutex_);
  flag_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return flag_;
}

std::uint64_t Event::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

bool Event::wait_real(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  // With 4 here, a set() and clear() leave the flag false but the counter at 5.
  const std::uint64_t start = generation_;
  return cv_.wait_for(lock, timeout, [&] { return flag_ || generation_ != start; });
}

}  // namespace zarvo
