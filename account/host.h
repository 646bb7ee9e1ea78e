// Repair of name resolution between failed sign-in attempts: stale hosts-file lines for the
// service host go, then the resolver cache is flushed.
//
// Both operations report through the log channel only and return normally whatever
// happens, so the sign-in goes on with its next attempt. Sync driver thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

// The hosts file: `configured` (the setting ZARVO_HOSTS_FILE) when not empty, else the
// system's one.
std::filesystem::path get_hosts_path(const std::filesystem::path& configured);

// Whether a hosts-file repair may look for `hostname` at all: not for an empty name, an IP
// literal (IPv4 or IPv6, brackets or not) or "localhost" (any letter case, a trailing "." or
// a name below it), whose lines keep the system itself working.
bool is_repairable_host(std::string_view hostname);

// Whether one line of a hosts file maps `hostname`: a mapping line (not a comment) one of
// whose host names, the words after the address and before any "#", is `hostname` exactly
// (case-sensitive). A longer name that only contains it does not count.
bool maps_host(std::string_view line, std::string_view hostname);

// Removes every line of the hosts file `hosts` that maps `hostname` (maps_host), one INFO line each,
// or logs the "not found" line. Kept lines keep their order and their bytes. The file is
// replaced in one step, and only when a line goes; without the rights to write it, it stays
// as it was. Does nothing for a name that is not repairable (is_repairable_host).
void remove_hosts_entry(const std::string& hostname, const std::filesystem::path& hosts);

// Flushes the system's resolver cache with `command` (empty: the platform's) and logs the
// outcome.
void flush_dns_cache(const std::vector<std::string>& command);

}  // namespace zarvo
