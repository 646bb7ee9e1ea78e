#include "platform/process_signals.h"

#include <csignal>
#include <system_error>
#include <thread>

#include <pthread.h>

#include "platform/thread.h"

namespace zarvo {

std::filesystem::path executable_path() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

void take_stop_requests(std::function<void(int)> on_stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked here, and so in every thread started from now on: only the waiter below takes them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, on_stop = std::move(on_stop)] {
    set_thread_name("stop signals");
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      on_stop(sig);
    }
  }).detach();
}

}  // namespace zarvo
