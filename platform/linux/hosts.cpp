/*
 * Gives the fixed location of the hosts file on Linux.
 */
#include "platform/hosts.h"

namespace zarvo {

std::filesystem::path system_hosts_file() { return "/etc/hosts"; }

}  // namespace zarvo
