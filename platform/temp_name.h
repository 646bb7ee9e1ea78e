// Names of the agent's own unfinished files.
//
// A download in progress and a whole-file replacement write to a temporary file in the
// target's folder, named ".zarvo-partial." + 16 lowercase hexadecimal digits + ".tmp". The
// name does not hold the target's name, so it never makes a legal name too long, and its
// exact shape is the agent's mark: only names of exactly this shape are taken for leftovers
// of a killed run (left out of the scans, removed at start); every other name, however much
// it looks like a temporary file, is a file of the user's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarvo {

// A fresh temporary name (random digits).
std::string agent_temp_name();

// The name of this shape whose digits are `bits` (a file that must keep its name across
// attempts, e.g. by a hash of what it is for).
std::string agent_temp_name(std::uint64_t bits);

// True only for names of exactly the shape above.
bool is_agent_temp_name(std::string_view name);

// A fresh name for a file of the user's that the agent moves out of the way for a moment (the
// file a replace displaced, an entry set aside before it is copied into the backup area):
// ".zarvo-aside." + 16 lowercase hexadecimal digits + ".tmp". The scans leave such a file out
// like an unfinished one, but it is never removed as a leftover: after a kill it may be the
// only copy of an edit.
std::string agent_aside_name();

// True only for names of exactly the shape of agent_aside_name().
bool is_agent_aside_name(std::string_view name);

}  // namespace zarvo
