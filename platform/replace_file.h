// Replacing a file's whole content in one step.
//
// The new content goes to a temporary file in the same folder, is flushed to the disk and is
// then renamed over the target, so a reader (another thread, or the next start after a power
// cut) sees either the old content or the new one, never a part of it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zarvo {

// Replaces the content of `path` with `data`.
//
// An existing `path` must be writable by this process: that is checked first, by opening it
// for writing, so a read-only file stays untouched even inside a writable folder. The new
// file keeps the old one's permission bits; a new file gets `new_file_mode` (octal bits).
//
// Throws std::system_error carrying the errno code (permission_denied, read_only_file_system,
// no_such_file_or_directory, ...) and a text that names the path. On failure the old file is
// unchanged and no temporary file is left behind.
void replace_file(const std::filesystem::path& path, std::string_view data, unsigned new_file_mode = 0600);

// Reads the whole file as bytes. Throws std::system_error carrying the errno code.
std::string read_file(const std::filesystem::path& path);

}  // namespace zarvo
