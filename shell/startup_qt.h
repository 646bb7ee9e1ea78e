// Start-up of the agent: log set-up, state, GUI root, tray icon, single-instance guard, TLS
// trust, reachability probe, the worker threads and the GUI event loop.
#pragma once

namespace zarvo {

// Runs the agent; returns the process exit status.
int run_agent(int argc, char** argv);

}  // namespace zarvo
