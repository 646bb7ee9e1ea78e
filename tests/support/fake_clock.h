// A clock for tests (hand it to the settings: `settings.clock = &clock`): sleeps and waits
// return at once, advance a virtual time (the wall clock and the monotonic one) and are recorded; a hook runs at each of them on the calling thread, so a test can act "during"
// a pause (click a menu entry, set an event, stop the loop).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace zarvo::test {

struct Pause {
  enum Kind { Sleep, Wait } kind;
  double seconds;
  bool woken = false;  // for waits: ended by the event
};

class FakeClock : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;

  std::chrono::system_clock::time_point now() override;
  std::chrono::steady_clock::time_point steady() override;
  // Sets the wall clock alone, as the PC's clock being set: the monotonic time stays.
  void set_now(std::chrono::system_clock::time_point t);
  void sleep(double seconds) override;
  bool wait(Event& event, double seconds) override;

  // Runs at every sleep and wait, before it returns; the argument is the pause so far.
  std::function<void(const Pause&)> hook;

  std::vector<Pause> pauses() const;
  std::vector<double> sleeps() const;  // the seconds of every Sleep, in order
  double elapsed() const;

 private:
  void advance(double seconds);  // both clocks; the mutex is held

  mutable std::mutex mutex_;
  std::vector<Pause> pauses_;
  std::chrono::system_clock::time_point now_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace zarvo::test
