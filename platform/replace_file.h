// Replacing a file's whole content in one step.
//
// The new content goes to a temporary file in the same folder (named by platform/temp_name.h),
// is flushed to the disk and is then renamed over the target, and the folder is flushed, so a
// reader (another thread, or the next start after a power cut) sees either the old content or
// the new one, never a part of it. Every file the agent replaces whole goes through here: the
// state files, config.txt, the hosts file, the CA bundle, logpointID.txt.
//
// The disk is reached through an Env (platform/env.h); the default is the real file system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace zarvo {

// Replaces the content of `path` with `data`.
//
// A symbolic link is followed: the file it names is replaced and the link stays a link. An
// existing `path` must be writable by this process: that is checked first, by opening it for
// writing, so a read-only file stays untouched even inside a writable folder. The new file
// keeps the old one's permission bits (and, where the process may, its owner); a new file gets
// `new_file_mode` (octal bits).
//
// Throws std::system_error carrying the errno code (permission_denied, read_only_file_system,
// no_space_on_device, no_such_file_or_directory, ...) and a text that names the path. On
// failure the old file is unchanged and no temporary file is left behind.
void replace_file(const std::filesystem::path& path, std::string_view data, unsigned new_file_mode = 0600,
                  Env& env = Env::system());

// replace_file() for a file only its user may read (the state files, config.txt): the new file
// is 0600 whatever mode the old one had. On Windows it inherits the folder's rights, which
// follow the user's profile.
void replace_private_file(const std::filesystem::path& path, std::string_view data, Env& env = Env::system());

// Takes every right of the group and of others off `path` (a file: 0600 at most, a folder:
// 0700 at most), without following a link. Nothing on Windows, where the agent's folders
// inherit the rights of the user's profile. Throws std::system_error naming the path.
void make_private(const std::filesystem::path& path);

// Copies the bytes of `from` into `to`, which must not exist yet, with the permission bits
// `mode`, and flushes the copy. On failure the part written is removed again. Throws
// std::system_error as above.
void copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode,
                      Env& env = Env::system());

// Reads the whole file as bytes. Throws std::system_error carrying the errno code.
std::string read_file(const std::filesystem::path& path, Env& env = Env::system());

}  // namespace zarvo
