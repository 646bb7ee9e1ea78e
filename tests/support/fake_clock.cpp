/*
 * Keeps a wall time and a monotonic time behind one mutex, both read from the real clocks once at
 * construction and from then on moved only by set_now() or by a pause. sleep() and wait() first
 * run the hook without the lock, then take it to record the pause and advance. The hook may
 * therefore call now() or pauses() itself; with the non-recursive mutex held, that would deadlock.
 */
#include "support/fake_clock.h"

namespace zarvo::test {

FakeClock::FakeClock() : now_(std::chrono::system_clock::now()), steady_(std::chrono::steady_clock::now()) {}
FakeClock::~FakeClock() = default;

std::chrono::system_clock::time_point FakeClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

std::chrono::steady_clock::time_point FakeClock::steady() {
  std::lock_guard lock(mutex_);
  return steady_;
}

void FakeClock::set_now(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mutex_);
  now_ = t;
}

void FakeClock::sleep(double seconds) {
  Pause p{Pause::Sleep, seconds};
  if (hook) hook(p);
  std::lock_guard lock(mutex_);
  pauses_.push_back(p);
  if (seconds > 0) advance(seconds);
}

bool FakeClock::wait(Event& event, double seconds) {
  const auto start = event.generation();
  Pause p{Pause::Wait, seconds};
  if (hook) hook(p);
  // A generation that moved during the hook counts as woken even when is_set() is false by then,
  // and a woken wait advances neither clock.
  p.woken = event.is_set() || event.generation() != start;
  std::lock_guard lock(mutex_);
  pauses_.push_back(p);
  if (!p.woken && seconds > 0) advance(seconds);
  return p.woken;
}

void FakeClock::advance(double seconds) {
  const std::chrono::duration<double> d(seconds);
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

std::vector<Pause> FakeClock::pauses() const {
  std::lock_guard lock(mutex_);
  return pauses_;
}

std::vector<double> FakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  std::vector<double> out;
  for (const auto& p : pauses_)
    if (p.kind == Pause::Sleep) out.push_back(p.seconds);
  return out;
}

double FakeClock::elapsed() const {
  std::lock_guard lock(mutex_);
  double total = 0;
  for (const auto& p : pauses_)
    if (!p.woken) total += p.seconds;
  return total;
}

}  // namespace zarvo::test
