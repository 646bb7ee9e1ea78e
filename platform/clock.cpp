/*
 * Maps the clock interface onto the system clock, a real thread sleep and the event's timed wait.
 */
#include "platform/clock.h"

#include <thread>

namespace zarvo {

namespace {
std::chrono::nanoseconds to_ns(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}
}  // namespace

std::chrono::system_clock::time_point RealClock::now() { return std::chrono::system_clock::now(); }

void RealClock::sleep(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(to_ns(seconds));
}

bool RealClock::wait(Event& event, double seconds) {
  // Zero or less never blocks: it only reports whether the flag is set now.
  if (seconds <= 0) return event.is_set();
  return event.wait_real(to_ns(seconds));
}

Clock& Clock::real() {
  static RealClock clock;
  return clock;
}

}  // namespace zarvo
