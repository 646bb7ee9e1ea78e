// The std::filesystem calls of the sync engine with their paths in the form that takes paths
// of any length (platform/long_path.h): on Windows the long form, elsewhere the path itself.
//
// Paths are kept in their ordinary form everywhere else, in messages and in path arithmetic
// (std::filesystem's lexical operations do not take the long form apart as Windows does);
// only the call that reaches the disk gets the long form. The functions have the names and
// arguments of their std::filesystem namesakes, so `lfs::exists(p, ec)` stands where
// `std::filesystem::exists(p, ec)` would; the forms that take a file_status are here too.
#pragma once

#include <filesystem>
#include <system_error>

#include "platform/fs.h"
#include "platform/long_path.h"

namespace zarvo::lfs {

using std::filesystem::copy_options;
using std::filesystem::file_status;
using std::filesystem::file_time_type;
using std::filesystem::path;

inline file_status status(const path& p) { return std::filesystem::status(long_form(p)); }
inline file_status status(const path& p, std::error_code& ec) noexcept { return std::filesystem::status(long_form(p), ec); }
inline file_status symlink_status(const path& p) { return std::filesystem::symlink_status(long_form(p)); }
inline file_status symlink_status(const path& p, std::error_code& ec) noexcept {
  return std::filesystem::symlink_status(long_form(p), ec);
}

inline bool exists(file_status s) noexcept { return std::filesystem::exists(s); }
inline bool exists(const path& p) { return std::filesystem::exists(long_form(p)); }
inline bool exists(const path& p, std::error_code& ec) noexcept { return std::filesystem::exists(long_form(p), ec); }
inline bool is_directory(file_status s) noexcept { return std::filesystem::is_directory(s); }
inline bool is_directory(const path& p) { return std::filesystem::is_directory(long_form(p)); }
inline bool is_directory(const path& p, std::error_code& ec) noexcept {
  return std::filesystem::is_directory(long_form(p), ec);
}
inline bool is_regular_file(file_status s) noexcept { return std::filesystem::is_regular_file(s); }
inline bool is_regular_file(const path& p) { return std::filesystem::is_regular_file(long_form(p)); }
inline bool is_regular_file(const path& p, std::error_code& ec) noexcept {
  return std::filesystem::is_regular_file(long_form(p), ec);
}
inline bool is_symlink(file_status s) noexcept { return std::filesystem::is_symlink(s); }
inline bool is_symlink(const path& p) { return std::filesystem::is_symlink(long_form(p)); }
inline bool is_symlink(const path& p, std::error_code& ec) noexcept { return std::filesystem::is_symlink(long_form(p), ec); }

inline std::uintmax_t file_size(const path& p) { return std::filesystem::file_size(long_form(p)); }
inline std::uintmax_t file_size(const path& p, std::error_code& ec) noexcept {
  return std::filesystem::file_size(long_form(p), ec);
}
inline file_time_type last_write_time(const path& p) { return std::filesystem::last_write_time(long_form(p)); }
inline file_time_type last_write_time(const path& p, std::error_code& ec) noexcept {
  return std::filesystem::last_write_time(long_form(p), ec);
}
inline void last_write_time(const path& p, file_time_type t) { std::filesystem::last_write_time(long_form(p), t); }
inline void last_write_time(const path& p, file_time_type t, std::error_code& ec) noexcept {
  std::filesystem::last_write_time(long_form(p), t, ec);
}

inline void rename(const path& from, const path& to) { std::filesystem::rename(long_form(from), long_form(to)); }
inline void rename(const path& from, const path& to, std::error_code& ec) noexcept {
  std::filesystem::rename(long_form(from), long_form(to), ec);
}
inline bool remove(const path& p) { return std::filesystem::remove(long_form(p)); }
inline bool remove(const path& p, std::error_code& ec) noexcept { return std::filesystem::remove(long_form(p), ec); }
inline bool create_directory(const path& p) { return std::filesystem::create_directory(long_form(p)); }
inline bool create_directory(const path& p, std::error_code& ec) noexcept {
  return std::filesystem::create_directory(long_form(p), ec);
}
inline bool create_directories(const path& p) { return std::filesystem::create_directories(long_form(p)); }
inline bool create_directories(const path& p, std::error_code& ec) {
  return std::filesystem::create_directories(long_form(p), ec);
}
inline bool copy_file(const path& from, const path& to, copy_options options) {
  return std::filesystem::copy_file(long_form(from), long_form(to), options);
}
inline bool copy_file(const path& from, const path& to, copy_options options, std::error_code& ec) {
  return std::filesystem::copy_file(long_form(from), long_form(to), options, ec);
}

// An empty file or a folder with no entry. A folder is looked into through list_folder(),
// which takes long paths where std::filesystem's own listing does not.
inline bool is_empty(const path& p, std::error_code& ec) {
  const file_status st = lfs::symlink_status(p, ec);
  if (ec) return false;
  if (std::filesystem::is_directory(st)) return zarvo::list_folder(p, ec).empty() && !ec;
  return lfs::file_size(p, ec) == 0 && !ec;
}
inline bool is_empty(const path& p) {
  std::error_code ec;
  const bool empty = lfs::is_empty(p, ec);
  if (ec) throw std::filesystem::filesystem_error("cannot tell whether it is empty", p, ec);
  return empty;
}

}  // namespace zarvo::lfs
