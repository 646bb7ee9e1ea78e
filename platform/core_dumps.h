// Keeping the agent's memory out of core files.
//
// The process holds the user's password and the service's API key; a crash must not write
// them to a core file, and no other process of the same user may read its memory.
#pragma once

namespace zarvo {

// Turns core dumps of this process off (and its debugger and /proc memory access by other
// processes of the user). Returns false when the platform refused; the agent goes on.
bool disable_core_dumps();

}  // namespace zarvo
