// File facilities of the sync engine that differ between platforms: file times read and
// set as local wall-clock readings, and the read-only state that stands in the way of a
// deletion.
//
// A local wall-clock reading (LocalTime) is a date and time without any zone: what a clock
// on the wall shows at that instant in the PC's time zone. Readings are compared as plain
// date-times; no zone or daylight-saving rule enters the comparison.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace zarvo {

using LocalTime = std::chrono::local_seconds;

// The local wall-clock reading of an instant given in seconds since the epoch.
LocalTime to_local_time(std::int64_t epoch_seconds);

// The instant (seconds since the epoch) whose local wall-clock reading is `reading`. A
// reading that occurs twice (the hour after the clocks go back) gives the earlier instant as
// the platform's own conversion does; one that the clocks skip gives the instant just after
// the gap.
std::int64_t from_local_time(LocalTime reading);

// The modification time of `path` in whole seconds since the epoch, the fraction dropped.
// Throws std::filesystem::filesystem_error when the file cannot be examined.
std::int64_t modification_seconds(const std::filesystem::path& path);

// The modification time of `path` at the file system's own resolution, the fraction of the
// second included (std::filesystem keeps only whole seconds on some systems). Throws
// std::filesystem::filesystem_error when the file cannot be examined.
std::filesystem::file_time_type modification_time(const std::filesystem::path& path);

// Sets the access and modification times of `path` to `epoch_seconds`. A time beyond the
// range the file system can hold is clamped to the nearest end of that range, never wrapped
// around it. Throws std::filesystem::filesystem_error.
void set_file_times(const std::filesystem::path& path, std::int64_t epoch_seconds);

// True when `ec` says that the file system refused an operation for lack of rights (the
// case a read-only entry produces).
bool is_access_denied(const std::error_code& ec);

// Takes away what makes `path` read-only for a deletion: on Linux the owner's write
// permission of the entry and of the folder that holds it (removing an entry needs the
// latter). Symbolic links are not followed. Returns the first failure, if any.
std::error_code clear_readonly(const std::filesystem::path& path);

// Copies the file `from` to `to`, replacing a file that is there. Throws
// std::filesystem::filesystem_error. (std::filesystem::copy_file with overwrite_existing
// refuses an existing target on Windows: the C runtime's stat gives every file there the
// same inode number, so the two look like one file.)
void copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Opens `path` for reading its bytes (binary). While it is open another program may still
// write, rename, replace or delete the file (an editor that saves by replacing it); the stream
// keeps reading what it opened. A file that cannot be opened gives a stream in a failed state.
std::unique_ptr<std::istream> open_for_reading(const std::filesystem::path& path);

// What a decision saw of a file: its identity (device and inode; on Windows the volume serial
// number and the file index), its size and its modification time at the file system's full
// precision. Two stamps differ when the file was rewritten, replaced or touched in between.
struct FileStamp {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // nanoseconds since the epoch (Windows: in steps of 100 ns)
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the entry `path` (a symbolic link is not followed); nothing when there is no
// entry. Throws std::filesystem::filesystem_error when it cannot be examined.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Whether the file that is at `now` is still the one a decision saw as `seen`. On Windows a
// replace may hand the replaced file's identity on to its successor (`successor`, the stamp of
// the file now at the target), so the identity counts as kept when either carries it.
bool same_file_version(const FileStamp& seen, const FileStamp& now, const std::optional<FileStamp>& successor = {});

// What place_file() did.
struct Placement {
  // False when another program holds the target open so that it cannot be replaced now (a
  // sharing violation on Windows): nothing moved, `fresh` is still there.
  bool placed = true;
  // Set when a file stood at the target when `fresh` took its place: it is now at this path.
  std::optional<std::filesystem::path> displaced;
  // True when that file was not the one `seen` describes (it was written, replaced or made
  // after the decision), or when one stood there where `seen` said none.
  bool changed = false;
  // True when the file system offered no atomic exchange: the target was compared with `seen`
  // just before a plain rename instead.
  bool checked_before = false;
};

// Puts the finished file `fresh` in the place of `target` in one step and keeps whatever it
// replaces: the file that stood at `target` at that instant moves to `displaced` (a free name
// in the same folder), never destroyed. `seen` is what the decision to replace saw at `target`
// (nothing: it saw no file). Linux: renameat2 with RENAME_EXCHANGE (RENAME_NOREPLACE when no
// file was seen); where the file system takes neither, the target is compared with `seen` just
// before the rename and moved to `displaced` first when it differs. Windows: ReplaceFileW with
// `displaced` as its backup name. A target that vanished meanwhile simply gets the new file.
// Throws std::system_error when neither the new file could be placed nor everything left as
// it was.
Placement place_file(const std::filesystem::path& fresh, const std::filesystem::path& target,
                     const std::optional<FileStamp>& seen, const std::filesystem::path& displaced);
// One entry of a folder as its listing gives it.
struct FolderEntry {
  enum class Kind { file, folder, link, other };
  std::filesystem::path path;  // the folder given to the listing / the entry's name
  Kind kind;                   // a link (on Windows any reparse point) is never taken for what it names
};

// The entries of `folder` in the order the file system gives them, "." and ".." left out. A
// folder that cannot be opened or read to its end sets `ec` (with what was read before it);
// a listing never gives the entries of any other folder. On Windows this takes paths of any
// length (the C runtime's own listing stops at 260 characters).
std::vector<FolderEntry> list_folder(const std::filesystem::path& folder, std::error_code& ec);

// A folder below the listed one that could not be listed, and why.
using UnlistedFolder = std::pair<std::filesystem::path, std::error_code>;

// Every entry below `folder`, each folder before what it holds, links neither followed nor
// descended into. `folder` itself that cannot be listed sets `ec`; a folder further down that
// cannot be listed is added to `unlisted` (when given) and its entries are left out.
std::vector<FolderEntry> list_tree(const std::filesystem::path& folder, std::error_code& ec,
                                   std::vector<UnlistedFolder>* unlisted = nullptr);

// Removes `path` and, when it is a folder, everything below it; a link is removed itself, never
// what it names. A missing `path` is no failure. Returns how many entries were removed; stops
// at the first failure and sets `ec`. (std::filesystem::remove_all lists folders through the
// C runtime on Windows, which stops at 260 characters.)
std::uintmax_t remove_tree(const std::filesystem::path& path, std::error_code& ec);

}  // namespace zarvo
