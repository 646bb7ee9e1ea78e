// One sync iteration and its start.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "client/http.h"
#include "platform/serial.h"
#include "sync/context.h"

namespace zarvo {

// Thrown by initialize_sync() when the PC's serial number cannot be read: without it there
// is no device folder to work in.
class SerialNumberError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The start of an iteration: reads the serial number (settings.serial) into the session and
// logs "Toughpad: " + it, and returns the service header for the session's key (also stored
// in the session). When no serial number can be read, logs "Toughpad: Error: " + why and
// throws SerialNumberError; the session keeps its old serial number.
http::Headers initialize_sync(Pass& pass);

// How a pass ended.
enum class PassOutcome {
  Completed,   // every step ran: the driver takes the end step (finishing_sync)
  EndedEarly,  // the lookup found no usable project (logged as WARNING)
  Failed,      // a step after the lookup failed: "error main thread: " + why (logged)
};

// One iteration of the sync engine, in this order: serial number and header; the user's
// projects; pilot-data and device folders in every project; local skeletons of new
// projects; the active project lookup; the machine's equipment UUID; its position; the
// first-level folders; the device tree listing; remote deletions; the state files; the
// scans of the project folder; DG1 conversion; download step; upload step. The traffic line
// of the pass is its last line.
//
// Failures up to the lookup reach the caller (the driver loop). A lookup without a project
// ends the iteration early with a WARNING. Later failures end it with ERROR
// "error main thread: " + the failure's text; work already done stays. `started` runs once
// the serial number is read (the driver marks the loop as busy then). Sync driver thread only.
PassOutcome syncInfrakit(Pass& pass, const std::function<void()>& started = {});

// "12.3": seconds rounded to one decimal place.
std::string format_seconds(double seconds);

}  // namespace zarvo
