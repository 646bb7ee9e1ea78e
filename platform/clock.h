// The one clock and sleeper of the agent.
//
// Every pause (the 30 s and 1 s pauses of the driver, the interval wait, the sign-in and
// upload back-offs, the processing polls) goes through clock(), so that tests install a
// fake clock and run those paths in milliseconds. Wall-clock reads that decide behaviour
// (file-time comparisons excepted, which use the file system's own times) go through it too.
#pragma once

#include <chrono>

#include "platform/event.h"

namespace zarvo {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  // Blocks the calling thread for `seconds` (nothing happens for zero or less).
  virtual void sleep(double seconds) = 0;
  // Waits until `event` is set or `seconds` have passed; true when woken by the event.
  virtual bool wait(Event& event, double seconds) = 0;
};

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override;
  void sleep(double seconds) override;
  bool wait(Event& event, double seconds) override;
};

// The process-wide clock: the real one unless a test installed another.
Clock& clock();
// Installs `c` (not owned) as the process-wide clock; nullptr restores the real clock.
void set_clock(Clock* c);

}  // namespace zarvo
