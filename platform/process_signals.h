// The process's own path and its stop signals.
#pragma once

#include <filesystem>
#include <functional>

namespace zarvo {

// The absolute path of the running program; empty when the platform cannot tell.
std::filesystem::path executable_path();

// Turns the platform's requests to end the process (SIGTERM and SIGINT on Linux) into calls of
// `on_stop` on a thread of its own, one call per request, instead of ending the process at
// once. Call it first thing in main, before any other thread starts: threads started later
// leave these requests to that thread.
void take_stop_requests(std::function<void(int signal)> on_stop);

}  // namespace zarvo
