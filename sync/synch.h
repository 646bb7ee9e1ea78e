// One sync iteration, its start, and the sync engine's state.
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "client/http.h"
#include "platform/serial.h"

namespace zarvo {

namespace synch {
// The user's projects as the service listed them at the start of the last iteration.
extern nlohmann::ordered_json allprojectsUser;
}  // namespace synch

// Thrown by initialize_sync() when the PC's serial number cannot be read: without it there
// is no device folder to work in.
class SerialNumberError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The start of an iteration: reads the serial number into shared.sn and logs
// "Toughpad: " + it, sets shared.sleeping false, and returns the service header for
// shared.apiKey (also stored in shared.hed). When no serial number can be read, logs
// "Toughpad: Error: " + why and throws SerialNumberError; shared.sn keeps its old value.
http::Headers initialize_sync();

// The files initialize_sync() reads the serial number from when ZARVO_SERIAL is not set
// (override_value is ignored here: shared.serial_override holds it). Tests point them
// elsewhere.
SerialSources& serial_files();

// One iteration of the sync engine, in this order: serial number and header; the user's
// projects; pilot-data and device folders in every project; local skeletons of new
// projects; the active project lookup; the machine's equipment UUID; its position; the
// first-level folders; the device tree listing; remote deletions; the state files; the
// scans of the project folder; DG1 conversion; download step; upload step; and finally
// finishing_sync(sync), the end step with the interval wait.
//
// Failures up to the lookup reach the caller (the driver loop). A lookup without a project
// ends the iteration early with a WARNING. Later failures end it with ERROR
// "error main thread: " + the failure's text and shared.sleeping set; work already done
// stays. Sync driver thread only.
void syncInfrakit(const std::string& sync);

// "12.3": seconds rounded to one decimal place.
std::string format_seconds(double seconds);

}  // namespace zarvo
