// The field settings file: the ZARVO_* settings of one PC in the NAME=value form of the user
// service's environment file, read at start.
//
// It lies in %APPDATA%\zarvo-infrakit\environment on Windows (the installer writes it for an
// organisation's PCs) and in $XDG_CONFIG_HOME/zarvo-infrakit/environment (default
// ~/.config/zarvo-infrakit/environment) on Linux, where the user service reads the same file.
// A setting of the process environment wins over the file. A line the agent cannot take is
// one WARNING naming the file and the line, and the other lines still count.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo {

struct EnvironmentFile {
  std::vector<std::pair<std::string, std::string>> values;  // in the order of the file; a later line wins
  std::vector<std::string> warnings;                        // one per line that was passed over
};

// Parses the text of the file named `file` (the name is only for the warnings). Lines are
// NAME=value; blank lines and lines starting with # or ; are comments; blanks around the line
// and around the "=" do not count; a value in double quotes may hold \" and \\, one in single
// quotes is taken as it stands. Only names starting with ZARVO_ are settings of the agent.
// The text is UTF-8 (a byte order mark is passed over), or UTF-16LE with its byte order mark.
EnvironmentFile parse_environment_file(std::string_view text, const std::string& file);

// Where the field settings file of this user lies; nothing when the platform's folder for
// settings is unknown (neither APPDATA on Windows, nor XDG_CONFIG_HOME or HOME on Linux).
std::optional<std::filesystem::path> environment_file_path();

// Reads the field settings file and sets each of its settings that the environment lacks.
// Returns the warnings: one per bad line, one for a file that exists but cannot be read.
// A missing file is no warning. Call it before any setting is read and before other threads start.
std::vector<std::string> apply_environment_file(const std::filesystem::path& file);

}  // namespace zarvo
