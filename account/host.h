// Repair of name resolution between failed sign-in attempts: stale hosts-file lines for the
// service host go, then the resolver cache is flushed.
//
// Both operations report through the log channel only and return normally whatever
// happens, so the sign-in goes on with its next attempt. Sync driver thread.
#pragma once

#include <filesystem>
#include <string>

namespace zarvo {

// The hosts file: the setting shared.hosts_file (ZARVO_HOSTS_FILE), else the system's one.
std::filesystem::path get_hosts_path();

// Removes every active line of the hosts file that names `hostname` (a plain, case-sensitive
// substring anywhere in the line, a trailing comment included); lines whose first non-blank
// character is "#" always stay. Kept lines keep their order and their bytes. The file is
// replaced in one step; without the rights to write it, it stays as it was.
void remove_hosts_entry(const std::string& hostname);

// Flushes the system's resolver cache and logs the outcome.
void flush_dns_cache();

}  // namespace zarvo
