#include "platform/long_path.h"

#include <climits>

namespace zarvo {

std::filesystem::path long_form(const std::filesystem::path& path) { return path; }

bool path_too_long(const std::filesystem::path& path) { return path.native().size() >= PATH_MAX; }

}  // namespace zarvo
