// The one rule for names as Windows takes them, for files and folders alike.
//
// On Windows (and on a Linux data root whose file system folds letter case) two names are one
// name when they are equal after Unicode NFC and the simple Unicode upper-case mapping, the
// comparison Windows makes for file names; a folder name takes the file-name safe form as a
// document's name does; and a name with a trailing dot or blank, or a device name (CON, PRN,
// AUX, NUL, COM1-9, LPT1-9, with or without an extension, in any case), cannot be a name on
// the disk at all. Elsewhere names are compared after NFC alone, a folder keeps its name as
// written, and those names are ordinary names.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zarvo::rules {

struct NameRules {
  bool windows = false;  // names as Windows compares and takes them
};

// The file-name safe form: each of < > : " / \ | ? * becomes "_".
std::string safe_form(const std::string& name);

// The local name of a cloud folder named `name`: its safe form under Windows' rules, else
// the name itself.
std::string folder_local_name(const std::string& name, NameRules rules);

// The text two names are compared by: NFC, then under Windows' rules the simple upper case.
// Names with one key are one name on the disk.
std::string name_key(const std::string& name, NameRules rules);

// name_key() of the local name a cloud name becomes (its safe form under Windows' rules, for
// documents always): cloud names with one such key would be one file or folder on the PC.
std::string local_name_key(const std::string& cloud_name, NameRules rules, bool document);

// One text for a list of local folder (and file) names, equal for lists that are one path on
// the disk: each segment's local_name_key() as a folder name.
std::string local_segments_key(const std::vector<std::string>& segments, NameRules rules);

// True when the two lists of names are one path on the disk.
bool same_local_segments(const std::vector<std::string>& a, const std::vector<std::string>& b, NameRules rules);

// True when the two names are one name on the disk.
bool same_name(const std::string& a, const std::string& b, NameRules rules);

// Why Windows cannot take `name` as a file or folder name, or nothing when it can: a
// trailing dot or blank, or a device name.
std::optional<std::string> windows_unfit_name(const std::string& name);

// windows_unfit_name() under Windows' rules; nothing otherwise.
std::optional<std::string> unfit_name(const std::string& name, NameRules rules);

// Of the cloud records whose names would be one name on the PC, the one that is kept: the
// lowest uuid (the same one at every pass, whatever order the listing has); an empty uuid
// counts as the highest. Returns the index into `uuids`.
std::size_t kept_among(const std::vector<std::string>& uuids);

}  // namespace zarvo::rules
