// The PC's serial number, which names this PC's device folder in every project.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zarvo {

struct SerialNumber {
  // The serial number, trimmed of surrounding white space; absent when no source gave one.
  std::optional<std::string> value;
  // Where the value came from ("ZARVO_SERIAL", or the file it was read from); when there is
  // no value, why every source failed.
  std::string source;
  std::string error;
};

// Where the Linux layer looks, in order. Tests point the two files elsewhere.
struct SerialSources {
  std::string override_value;  // the ZARVO_SERIAL setting; empty: not set
  std::filesystem::path product_serial = "/sys/class/dmi/id/product_serial";
  std::filesystem::path machine_id = "/etc/machine-id";
};

// The first source that yields a non-blank text: the override, then the firmware's product
// serial, then the machine id. A file that is missing, unreadable (the firmware file is
// readable by root only on most systems) or blank passes to the next source. Never throws.
SerialNumber get_serial_number(const SerialSources& sources);

}  // namespace zarvo
