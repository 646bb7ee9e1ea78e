// The command line of the agent and its --help text.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "log/logger.h"

namespace zarvo {

// Command line. Returns the exit status when the program must stop at once (0 for -h/--help
// and --version, 2 for a bad option, after writing usage and the error to `err`), or nothing
// to go on. --help lists every option and every environment setting with its default.
struct CommandLine {
  Level threshold = Level::Info;
};
std::optional<int> parse_args(int argc, const char* const* argv, CommandLine& out, std::ostream& std_out,
                              std::ostream& std_err);

// The text of --help.
std::string help_text();

}  // namespace zarvo
