// Start-up of the agent, from the command line to the GUI event loop:
//
//   log set-up; settings; hidden GUI root with its window icon; tray icon "Vuzire" and its
//   menu; single-instance guard; TLS trust; CA bundle; reachability probe; console; the
//   notification worker; the version line; the certificate lines; the tray thread
//   "iconThread"; the sync driver; the 100 ms log drain; the event loop.
//
// Log lines of start-up go through log_window() and reach the log file at the first drain
// run, once the event loop has begun. Console lines go to standard output.
#pragma once

#include <string>

#include "client/http.h"

namespace zarvo {

// Runs the agent on the main thread; returns the exit status when start-up stops (0 for
// -h and for a second instance, 2 for a bad command line, 1 for a start-up failure). Once the
// event loop runs, the process ends only through the orderly exit or from outside.
int run_agent(int argc, char** argv);

// A stop request of the system: "Exit" of the agent's driver, or the end at once before it exists.
void request_exit();

// The log drain's period.
inline constexpr int kDrainPeriodMs = 100;

}  // namespace zarvo
