// Whether the file system of a folder compares names as Windows does: letter case folded,
// names with a trailing dot or blank and the device names refused or changed by the system.
#pragma once

#include <filesystem>
#include <optional>

namespace zarvo {

// True on Windows; on Linux when the file system `root` lives on folds letter case (FAT,
// exFAT, NTFS, SMB shares, a folder with the case-folding attribute). A `root` that does not
// exist yet is answered for the nearest folder above it that does.
bool folds_case(const std::filesystem::path& root);

// Tests: makes folds_case() give `answer` for every folder (nothing: ask the system again).
void force_folds_case(std::optional<bool> answer);

}  // namespace zarvo
