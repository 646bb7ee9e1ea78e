// A clock for tests (hand it to the settings: `settings.clock = &clock`): sleeps and waits
// return at once, advance a virtual time and are recorded; a hook runs at each of them on the calling thread, so a test can act "during"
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
  void sleep(double seconds) override;
  bool wait(Event& event, double seconds) override;

  // Runs at every sleep and wait, before it returns; the argument is the pause so far.
  std::function<void(const Pause&)> hook;

  std::vector<Pause> pauses() const;
  std::vector<double> sleeps() const;  // the seconds of every Sleep, in order
  double elapsed() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Pause> pauses_;
  std::chrono::system_clock::time_point now_;
};

}  // namespace zarvo::test
