#include "platform/fs.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <io.h>

#include <ext/stdio_filebuf.h>

#include "platform/long_path.h"
#include "platform/windows/win_util.h"

namespace zarvo {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// 100-nanosecond ticks between 1601-01-01 (the FILETIME epoch) and 1970-01-01.
constexpr std::int64_t kEpochTicks = 116444736000000000LL;
constexpr std::int64_t kTicksPerSecond = 10000000LL;

std::int64_t to_epoch_seconds(const FILETIME& ft) {
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) - kEpochTicks;
  // Whole seconds, the fraction dropped (towards the past for times before 1970 too).
  return ticks >= 0 ? ticks / kTicksPerSecond : -((-ticks + kTicksPerSecond - 1) / kTicksPerSecond);
}

// A time beyond what FILETIME holds is clamped to its ends: from the first whole second after
// 1601-01-01 (a FILETIME of 0 tells SetFileTime to leave the time alone) to the last whole
// second below 2^63 ticks.
FILETIME to_filetime(std::int64_t epoch_seconds) {
  constexpr std::int64_t kFirst = -(kEpochTicks / kTicksPerSecond) + 1;
  constexpr std::int64_t kLast = (INT64_MAX - kEpochTicks) / kTicksPerSecond;
  const std::int64_t seconds = epoch_seconds < kFirst ? kFirst : epoch_seconds > kLast ? kLast : epoch_seconds;
  const std::uint64_t ticks = static_cast<std::uint64_t>(seconds * kTicksPerSecond + kEpochTicks);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

[[noreturn]] void fail(const char* what, const fs::path& path, DWORD err) {
  throw fs::filesystem_error(std::string(what) + " (" + win::error_text(err) + ")", path, win::generic_code(err));
}

}  // namespace

LocalTime to_local_time(std::int64_t epoch_seconds) {
  const __time64_t t = static_cast<__time64_t>(epoch_seconds);
  struct tm tm {};
  if (::_localtime64_s(&tm, &t) != 0) throw std::system_error(EINVAL, std::generic_category(), "localtime");
  const local_days day{year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                       static_cast<unsigned>(tm.tm_mday)};
  return day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

std::int64_t from_local_time(LocalTime reading) {
  const local_days day = floor<days>(reading);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{reading - day};
  struct tm tm {};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  tm.tm_isdst = -1;  // let the zone rules decide
  const __time64_t t = ::_mktime64(&tm);
  if (t == static_cast<__time64_t>(-1)) throw std::system_error(EINVAL, std::generic_category(), "mktime");
  return static_cast<std::int64_t>(t);
}

std::int64_t modification_seconds(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(long_form(path).c_str(), GetFileExInfoStandard, &data))
    fail("cannot read the modification time", path, ::GetLastError());
  return to_epoch_seconds(data.ftLastWriteTime);
}

fs::file_time_type modification_time(const fs::path& path) {
  // std::filesystem reads the time through the C runtime's stat here, in whole seconds.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(long_form(path).c_str(), GetFileExInfoStandard, &data))
    fail("cannot read the modification time", path, ::GetLastError());
  const FILETIME& ft = data.ftLastWriteTime;
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) - kEpochTicks;
  return file_clock::from_sys(sys_time<nanoseconds>(nanoseconds(ticks * 100)));
}

void set_file_times(const fs::path& path, std::int64_t epoch_seconds) {
  // Folders open only with backup semantics; the attributes right is all SetFileTime needs.
  win::Handle h(::CreateFileW(long_form(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) fail("cannot set the file times", path, ::GetLastError());
  const FILETIME ft = to_filetime(epoch_seconds);
  if (!::SetFileTime(h.get(), nullptr, &ft, &ft)) fail("cannot set the file times", path, ::GetLastError());
}

bool is_access_denied(const std::error_code& ec) {
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return true;
  // A code straight from the Windows API (std::filesystem on Windows passes some through).
  if (ec.category() == std::system_category())
    return ec.value() == ERROR_ACCESS_DENIED || ec.value() == ERROR_PRIVILEGE_NOT_HELD;
  return false;
}

// On Windows the read-only attribute of the entry alone stands in the way of its deletion; a
// folder's own read-only attribute does not protect its entries.
std::error_code clear_readonly(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(long_form(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return win::generic_code(::GetLastError());
  if (!(attributes & FILE_ATTRIBUTE_READONLY)) return {};
  DWORD cleared = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY);
  if (!::SetFileAttributesW(long_form(path).c_str(), cleared ? cleared : FILE_ATTRIBUTE_NORMAL))
    return win::generic_code(::GetLastError());
  return {};
}

namespace {

// A read stream over a C runtime descriptor of its own; closing the stream closes the handle.
class SharedReadStream : public std::istream {
 public:
  explicit SharedReadStream(int fd) : std::istream(nullptr), buf_(fd, std::ios::in | std::ios::binary) { rdbuf(&buf_); }

 private:
  __gnu_cxx::stdio_filebuf<char> buf_;
};

}  // namespace

void copy_file_over(const fs::path& from, const fs::path& to) {
  if (!::CopyFileW(long_form(from).c_str(), long_form(to).c_str(), FALSE)) {
    const DWORD err = ::GetLastError();
    throw fs::filesystem_error("cannot copy file" + win::error_detail(err), from, to, win::generic_code(err));
  }
}

std::unique_ptr<std::istream> open_for_reading(const fs::path& path) {
  // The C runtime (and std::ifstream over it) opens without FILE_SHARE_DELETE, which makes
  // any replacement of the file fail while it is read.
  HANDLE h = CreateFileW(long_form(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd != -1) return std::make_unique<SharedReadStream>(fd);
    CloseHandle(h);
  }
  auto failed = std::make_unique<std::ifstream>();
  failed->setstate(std::ios::failbit);
  return failed;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  // Reading the attributes needs no sharing with writers, and opens a link itself.
  win::Handle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    fail("cannot examine the file", path, err);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) fail("cannot examine the file", path, ::GetLastError());
  FileStamp s;
  s.volume = info.dwVolumeSerialNumber;
  s.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  s.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  const FILETIME& ft = info.ftLastWriteTime;
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) - kEpochTicks;
  s.mtime_ns = ticks * 100;
  return s;
}

bool same_file_version(const FileStamp& seen, const FileStamp& now, const std::optional<FileStamp>& successor) {
  if (seen.size != now.size || seen.mtime_ns != now.mtime_ns) return false;
  const auto same_identity = [&](const FileStamp& s) { return s.volume == seen.volume && s.index == seen.index; };
  return same_identity(now) || (successor && same_identity(*successor));
}

namespace {

[[noreturn]] void fail_place(DWORD err, const fs::path& target) {
  throw std::system_error(win::errno_from(err), std::generic_category(),
                          "cannot put the new file in place of '" + target.string() + "'" + win::error_detail(err));
}

bool held_open(DWORD err) {
  return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION || err == ERROR_UNABLE_TO_REMOVE_REPLACED ||
         err == ERROR_USER_MAPPED_FILE;
}

}  // namespace

Placement place_file(const fs::path& fresh, const fs::path& target, const std::optional<FileStamp>& seen,
                     const fs::path& displaced) {
  for (int tries = 0; tries < 4; ++tries) {
    if (seen || tries > 0) {
      if (::ReplaceFileW(target.c_str(), fresh.c_str(), displaced.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                         nullptr)) {
        Placement p;
        p.displaced = displaced;
        const auto out = file_stamp(displaced);
        p.changed = !seen || !out || !same_file_version(*seen, *out, file_stamp(target));
        return p;
      }
      const DWORD err = ::GetLastError();
      if (held_open(err)) {
        Placement p;
        p.placed = false;
        return p;
      }
      if (err == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        // The replaced file went to the backup name, the new one did not follow: it comes back.
        if (!::MoveFileExW(displaced.c_str(), target.c_str(), 0)) {
          Placement p;
          p.placed = false;
          p.displaced = displaced;
          p.changed = true;
          return p;
        }
        fail_place(err, target);
      }
      if (err != ERROR_FILE_NOT_FOUND || !fs::exists(fs::symlink_status(fresh))) fail_place(err, target);
      // The file was taken away meanwhile: the new one goes in as into a free place.
    }
    if (::MoveFileExW(fresh.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) {
      if (held_open(err)) {
        Placement p;
        p.placed = false;
        return p;
      }
      fail_place(err, target);
    }
    // A file appeared meanwhile: it is replaced like one that was seen, and kept.
  }
  fail_place(ERROR_RETRY, target);
}

}  // namespace zarvo

namespace zarvo {

std::vector<FolderEntry> list_folder(const fs::path& folder, std::error_code& ec) {
  ec.clear();
  std::vector<FolderEntry> out;
  std::wstring pattern = long_form(folder).native();
  if (pattern.empty() || pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data{};
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // Only the root of a drive can hold no entry at all, not even "." and "..".
    if (err != ERROR_FILE_NOT_FOUND) ec = win::generic_code(err == ERROR_DIRECTORY ? ERROR_PATH_NOT_FOUND : err);
    return out;
  }
  for (;;) {
    const std::wstring_view name(data.cFileName);
    if (name != L"." && name != L"..") {
      FolderEntry::Kind kind = FolderEntry::Kind::file;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) kind = FolderEntry::Kind::link;
      else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) kind = FolderEntry::Kind::folder;
      else if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) kind = FolderEntry::Kind::other;
      out.push_back({folder / fs::path(std::wstring(name)), kind});
    }
    if (!::FindNextFileW(h, &data)) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_NO_MORE_FILES) ec = win::generic_code(err);
      break;
    }
  }
  ::FindClose(h);
  return out;
}

namespace {

// A folder link (a junction or a symbolic link to a folder) goes with RemoveDirectoryW, any
// other entry with DeleteFileW.
bool remove_entry(const fs::path& path, DWORD attributes, std::error_code& ec) {
  const std::wstring p = long_form(path).native();
  const bool ok = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(p.c_str()) : ::DeleteFileW(p.c_str());
  if (ok) return true;
  const DWORD err = ::GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
  ec = win::generic_code(err);
  return false;
}

std::uintmax_t remove_below(const fs::path& path, DWORD attributes, std::error_code& ec) {
  std::uintmax_t n = 0;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    const std::vector<FolderEntry> entries = list_folder(path, ec);
    if (ec) return n;
    for (const auto& entry : entries) {
      const DWORD a = ::GetFileAttributesW(long_form(entry.path).c_str());
      if (a == INVALID_FILE_ATTRIBUTES) continue;  // gone meanwhile
      n += remove_below(entry.path, a, ec);
      if (ec) return n;
    }
  }
  if (remove_entry(path, attributes, ec)) ++n;
  return n;
}

}  // namespace

std::uintmax_t remove_tree(const fs::path& path, std::error_code& ec) {
  ec.clear();
  const DWORD attributes = ::GetFileAttributesW(long_form(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) ec = win::generic_code(err);
    return 0;
  }
  return remove_below(path, attributes, ec);
}

}  // namespace zarvo
