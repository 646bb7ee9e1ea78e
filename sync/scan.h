// Local paths of the sync engine: the site root, the project folder, path segment lists, the
// two scans of a project folder, and the check of names that come from the cloud.
//
// A path segment list holds [parent of the data root, name of the data root, "current",
// "Baustelle", project, sub-folders..., last], so index 4 is the project and 5... are the
// folders below it; join_segments() gives the absolute path back.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/records.h"

namespace zarvo {

using PathSegments = std::vector<std::string>;

// Warnings given at most once per pass and key (the pass holds one; any thread). The
// listings of the pass report the records they pass over through it.
class PassWarnings : public RecordWarnings {
 public:
  // Logs `text` at WARNING unless the same `key` was warned about in this pass already.
  void warn(const std::string& key, const std::string& text,
            CallSite where = {__builtin_FILE(), __builtin_LINE()}) override;

 private:
  std::mutex mutex_;  // the download phase warns from its worker threads
  std::set<std::string> keys_;
};

// Logs `text` at WARNING once per pass and key through `warnings`, or every time without one.
void warn_once(PassWarnings* warnings, const std::string& key, const std::string& text,
               CallSite where = {__builtin_FILE(), __builtin_LINE()});

// data_root / "current" / "Baustelle".
std::filesystem::path site_root(const std::filesystem::path& data_root);
// site_root(data_root) / project.
std::filesystem::path project_folder(const std::filesystem::path& data_root, const std::string& project);

// The segment list of `path`: everything above its last four components as the first
// segment, then one segment per component. For a path below the data root this is the
// layout above.
PathSegments segments_of(const std::filesystem::path& path);
// The path that `segments` name (segments joined with the native separator).
std::filesystem::path join_segments(const PathSegments& segments);

// File scan: every file below `rootdir`, top-down (a folder's files before those of its
// sub-folders), entries in the order the file system lists them, as path segment lists.
// A file is left out when the path of the folder holding it contains "_PAL"; the file's own
// name does not count. Left out as well: the agent's own unfinished files
// (is_agent_temp_name()) and symbolic links, to files or folders, which are never followed
// (one WARNING per link and pass).
// Throws std::filesystem::filesystem_error when `rootdir` cannot be listed; a sub-folder that
// cannot be listed is skipped with a WARNING.
std::vector<PathSegments> getFilesLocal(const std::filesystem::path& rootdir, PassWarnings* warnings = nullptr);

// Folder scan: `rootdir` first, then every folder below it in the same walk, leaving out
// every folder whose full path contains "_PAL" (and with it everything below). Same errors.
std::vector<PathSegments> getFoldersLocal(const std::filesystem::path& rootdir, PassWarnings* warnings = nullptr);

// A name from the cloud may become one component of a local path only when this holds: not
// empty, not "." or "..", no "/", "\" or NUL, and no drive prefix (a letter and ":").
bool is_safe_local_name(const std::string& name);

// unicode_nfc() of `text`, without the work for plain ASCII text, which is its own NFC.
std::string nfc_name(const std::string& text);

// `name` as the PC spells it in `folder`: `name` itself when `folder` holds that entry or no
// entry of the same NFC form, else the first such entry as listed (a name the PC wrote
// decomposed, say). A folder that cannot be listed gives `name`.
std::string spelling_in(const std::filesystem::path& folder, const std::string& name);

// `path`, which lies below `base`, with every component below `base` as the PC spells it
// (spelling_in()); a path outside `base` is returned as it is.
std::filesystem::path as_spelt(const std::filesystem::path& base, const std::filesystem::path& path);

// The longest name, in bytes, that a folder or file may have here (the common limit of the
// file systems the data root lives on).
inline constexpr std::size_t kMaxNameBytes = 255;

// is_safe_local_name() and not longer than kMaxNameBytes: a cloud name that can become a
// local folder or file name on this PC.
bool is_usable_local_name(const std::string& name);

// True when `path` lies below `data_root` (compared as written, after normalising) and
// no component below the data root, `path` itself included, is a symbolic link: a file or
// folder that the agent may take away without reaching outside the data root.
bool inside_data_root_without_links(const std::filesystem::path& data_root, const std::filesystem::path& path);

// Removes the unfinished files of a killed run (names of is_agent_temp_name()) below each of
// `roots`, never following a symbolic link; one INFO line per removed file. A file of the user's
// that the run had set aside (is_agent_aside_name()) stays, with one WARNING naming it. Kept: a cut
// download that a later attempt may continue, with its record (is_resumable_partial() with
// `partial_max_age_days`). A root that does not exist is passed over; failures are logged as
// WARNING and never thrown.
void remove_agent_leftovers(const std::vector<std::filesystem::path>& roots, double partial_max_age_days);
// The key under which a cloud name that cannot be a name here is warned about: one WARNING
// per name and pass, whichever step meets it first.
inline std::string unusable_name_key(const std::string& name) { return "unusable name " + name; }

}  // namespace zarvo
