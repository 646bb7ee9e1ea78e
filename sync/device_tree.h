// The device tree listing: the folder records of this PC's device folder tree that the
// remote deletions and the download step work on.
#pragma once

#include <string>

#include "client/getProject.h"

namespace zarvo {

// True when `folderPath` lies two or more folder levels below a device folder, that is it
// matches the anchored pattern
//   ^/00 ZARVO-PILOT-DATA/([\w.-]+_\w+/){2,}([\w\s.-]+/?)*$
// with Unicode \w and \s. It runs in its possessive form, which accepts the same paths but
// cannot backtrack exponentially on long cloud paths, under a match limit; a path that hits
// the limit or is not valid UTF-8 counts as no match. Thread-safe.
bool is_nested_device_path(const std::string& folderPath);

// The same test with its three outcomes told apart, for callers that log an odd path.
enum class PathMatch { Match, NoMatch, Error };
PathMatch match_nested_device_path(const std::string& folderPath);

// The records of `listing`, in order, whose "folderPath" or "name" contains `sn` and whose
// "folderPath" is not nested in the sense above; each record at most once, even where the
// listing repeats it. Records without a text "folderPath" and "name" are left out, and so
// is every folder outside the tree of the pilot-data folder below the project's root: its
// "folderPath" is "/00 ZARVO-PILOT-DATA" or begins with "/00 ZARVO-PILOT-DATA/" (a device
// folder copied into an archive elsewhere in the project is not this PC's tree). Where the
// project holds more than one pilot-data folder below its root, only the tree of the one
// pilot_data_in() chooses counts.
Folders device_tree_listing(const Folders& listing, const std::string& sn);

}  // namespace zarvo
