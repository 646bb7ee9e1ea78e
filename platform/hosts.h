// Where the system keeps its static host-name table.
#pragma once

#include <filesystem>

namespace zarvo {

// The system's hosts file ("/etc/hosts" on Linux).
std::filesystem::path system_hosts_file();

}  // namespace zarvo
