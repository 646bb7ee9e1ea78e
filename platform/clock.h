// The one clock and sleeper of the agent.
//
// Every pause (the 30 s and 1 s pauses of the driver, the interval wait, the sign-in and
// upload back-offs, the processing polls) goes through the Clock of the settings, so that
// tests hand in a fake clock and run those paths in milliseconds. Wall-clock reads that decide behaviour
// (file-time comparisons excepted, which use the file system's own times) go through it too.
#pragma once

#include <chrono>

#include "platform/event.h"

namespace zarvo {

class Clock {
 public:
  virtual ~Clock() = default;
  // The real clock of this system (it holds no state).
  static Clock& real();
  virtual std::chrono::system_clock::time_point now() = 0;
  // A monotonic reading that no setting of the wall clock moves (for measuring how long the
  // agent has run); the system's steady clock unless a fake one says otherwise.
  virtual std::chrono::steady_clock::time_point steady() { return std::chrono::steady_clock::now(); }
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


}  // namespace zarvo
