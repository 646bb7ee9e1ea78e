// Where a cloud folder or document lies below the device folder, and where a local file lies
// below the project folder, as lists of path segments, compared segment by segment.
//
// Both directions map names the same way: a folder keeps its name, a document's name takes
// its file-name safe form (each of < > : " / \ | ? * becomes "_"). Segments are compared
// after Unicode NFC normalisation, so a name written decomposed and its composed twin are
// one. Nothing here is a substring test: "Trench" is not "XTrench", "Trench2" or
// "A/Trench".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarvo::rules {

using Segments = std::vector<std::string>;

inline constexpr const char* kPilotDataName = "00 ZARVO-PILOT-DATA";

// The longest file or folder name, in bytes, that the file systems of the field PC take.
inline constexpr std::size_t kMaxNameBytes = 255;
// The longest whole path is the platform's: path_too_long() of platform/long_path.h.

// The parts of a cloud "folderPath", split at every "/" ("/a/b" gives "", "a", "b").
Segments split_folder_path(const std::string& folderPath);

// The segments below the device folder `device_name` of the cloud folder named `name` whose
// parent path is `folderPath`: {} for the device folder itself (folderPath
// "/00 ZARVO-PILOT-DATA", name `device_name`), {"Trench", "Plans"} for
// ("/00 ZARVO-PILOT-DATA/op1_8XK2/Trench", "Plans"). Nothing for a folder outside that
// device folder.
std::optional<Segments> folder_below_device(const std::string& folderPath, const std::string& name,
                                            const std::string& device_name);

// The segments below the device folder of the folder that holds a document whose
// "folderPath" (the full path of its folder) is `folderPath`; nothing outside the device folder.
std::optional<Segments> document_folder_below_device(const std::string& folderPath, const std::string& device_name);

// A name as it is compared: Unicode NFC.
std::string comparable(const std::string& name);

// The name a local file or folder is created or uploaded under in the cloud: comparable(),
// so that a name written decomposed on the PC never becomes a second cloud entry beside its
// composed twin, and the cloud name always maps back onto the PC's file.
std::string cloud_name(const std::string& local_name);

// True when the two lists are the same, segment by segment, after comparable().
bool same_segments(const Segments& a, const Segments& b);

// One text for a list of segments, equal for lists that same_segments() calls equal (for
// maps and sets).
std::string segments_key(const Segments& segments);

// Why `name` (one segment as it would be written here) cannot be a file or folder name on
// this PC, or nothing when it can: empty, ".", "..", a separator, a NUL byte, a drive
// prefix, or more than kMaxNameBytes bytes.
std::optional<std::string> unusable_name(const std::string& name);

}  // namespace zarvo::rules
