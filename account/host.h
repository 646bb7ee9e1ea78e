// Repair of name resolution between failed sign-in attempts: stale hosts-file lines for the
// service host go, then the resolver cache is flushed.
//
// Both operations report through the log channel only and return normally whatever
// happens, so the sign-in goes on with its next attempt. Sync driver thread.
#pragma once

#include <filesystem>
#include <optional>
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

// Whether `a` and `b` are the same host name: letter case does not count (ASCII), nor a
// trailing "." of either ("host.example.com." is "host.example.com").
bool same_host_name(std::string_view a, std::string_view b);

// One line of a hosts file less the host names that are `hostname` (same_host_name). The host
// names are the words after the address and before any "#"; a comment line (its first
// non-blank character "#") names none. Absent when the line names `hostname` nowhere: it
// stays as it is. Empty when no other name is left: the whole line goes, its comment and
// line end with it. Otherwise the line keeps its address, its other names in their order, the
// blanks that followed each kept word, its trailing comment and its line end.
std::optional<std::string> line_without_host(std::string_view line, std::string_view hostname);

// The text of a hosts file less `hostname` on every line (line_without_host); `lines` counts
// the lines it was taken from (removed or shortened). Lines are split after each "\n"; the
// others keep their bytes.
struct HostsEdit {
  std::string text;
  int lines = 0;
};
HostsEdit remove_host_name(std::string_view text, std::string_view hostname);

// Takes `hostname` off every line of the hosts file `hosts` that names it (remove_host_name),
// one INFO line for each such line, or logs the "not found" line. The file is replaced in one
// step, and only when a line changes; untouched, it keeps every byte. Without the rights to
// write it, it stays as it was. Does nothing for a name that is not repairable
// (is_repairable_host).
void remove_hosts_entry(const std::string& hostname, const std::filesystem::path& hosts);

// What the DNS flush keeps from one call to the next for as long as its owner (the driver's
// sign-in) lives: whether a missing flush command was reported already.
struct DnsFlushMemory {
  bool missing_command_reported = false;
};

// Flushes the system's resolver cache with `command` (empty: the platform's) and logs the
// outcome. A command that is not there (no resolvectl) is logged once at INFO, and only at
// DEBUG at later calls with the same `memory`; it is tried again each time.
void flush_dns_cache(const std::vector<std::string>& command, DnsFlushMemory& memory);

}  // namespace zarvo
