// The one time rule of both directions.
//
// A cloud "timestamp" ends in Z: it is UTC. It is read as "%Y-%m-%dT%H:%M:%SZ", else as
// "%Y-%m-%dT%H:%MZ", and becomes an instant (seconds since the epoch). A file's modification
// time is an instant too. The two are compared as instants; no offset and no time zone of
// the PC enters the comparison, and a download sets the file's time to the cloud instant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zarvo::rules {

// The instant of `timestamp`, or nothing when it fits neither pattern (or names no real
// date and time).
std::optional<std::int64_t> parse_cloud_time(const std::string& timestamp);

// The same; throws std::invalid_argument naming the text when it fits neither pattern.
std::int64_t cloud_instant(const std::string& timestamp);

// "2024-05-03T08:15:30Z" for an instant: the form the service writes.
std::string format_instant(std::int64_t instant);

// True when the cloud copy (at `cloud_instant`) is later than the local file (modified at
// `local_mtime`), both whole seconds since the epoch.
inline bool cloud_is_newer(std::int64_t cloud_instant, std::int64_t local_mtime) { return cloud_instant > local_mtime; }

}  // namespace zarvo::rules
