#include "platform/instance_lock.h"

#include <cstdint>
#include <cstdio>

#include "platform/long_path.h"
#include "platform/windows/win_util.h"

// Windows: a named mutex whose name comes from the lock path (made absolute and lower-cased,
// as the file system compares names), so one working folder and data root give one name.
// The object exists while a holder keeps its handle open and vanishes when the last holder
// ends in any way, so a crash never leaves a stale lock. The lock file itself is created as
// on Linux (its folder must exist and be writable; Failed says why when not), but the lock is
// the mutex. The handle is not inheritable: the converter never holds the lock.
//
// A folder lock (the data root) writes nothing: its mutex is named after the folder's identity,
// the volume serial number and file index of a handle opened on the folder itself, so every
// spelling of the path, a mapped drive or a junction to it gives one name, and a write-protected
// folder locks as well as any other. That name lies in the Global\ namespace: two users signed
// in on one PC cannot sync one data root at once. A mutex of another user is not open to this
// one (access denied): that counts as held.
//
// The handle is kept in the int that the Linux layer uses for its descriptor: kernel handles
// are 32-bit values on 64-bit Windows as well and are sign-extended back.

namespace zarvo {

namespace {

HANDLE as_handle(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }

std::wstring mutex_name(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  std::wstring text = (ec ? path : absolute).lexically_normal().wstring();
  for (auto& c : text)
    if (c == L'/') c = L'\\';
  if (!text.empty()) {
    std::wstring lower(text.size() * 2 + 8, L'\0');
    const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.data(), static_cast<int>(text.size()),
                                  lower.data(), static_cast<int>(lower.size()), nullptr, nullptr, 0);
    if (n > 0) text.assign(lower.data(), static_cast<std::size_t>(n));
  }
  // FNV-1a over the UTF-16 units: a name of fixed length without backslashes.
  std::uint64_t h = 1469598103934665603ULL;
  for (const wchar_t c : text) {
    h ^= static_cast<std::uint16_t>(c);
    h *= 1099511628211ULL;
  }
  wchar_t hex[17];
  std::swprintf(hex, 17, L"%016llx", static_cast<unsigned long long>(h));
  return std::wstring(L"Local\\zarvo-infrakit-") + hex;
}

std::wstring hex(std::uint64_t value, int digits) {
  wchar_t buf[17];
  std::swprintf(buf, 17, L"%0*llx", digits, static_cast<unsigned long long>(value));
  return buf;
}

// Creates the named mutex `name` for the lock of `path`: Acquired when this call made it,
// HeldByOther when it exists already (also when it belongs to another user and is not open to
// this one: access denied), Failed with the reason (in `error`) otherwise; `fd` keeps the handle.
InstanceLock::Outcome take_mutex(const std::wstring& name, const std::filesystem::path& path, int& fd,
                                 std::string& error) {
  HANDLE m = ::CreateMutexW(nullptr, FALSE, name.c_str());
  const DWORD err = ::GetLastError();
  if (!m) {
    if (err == ERROR_ACCESS_DENIED) return InstanceLock::Outcome::HeldByOther;
    error = "cannot lock " + path.string() + ": " + win::error_text(err);
    return InstanceLock::Outcome::Failed;
  }
  if (err == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(m);
    return InstanceLock::Outcome::HeldByOther;
  }
  fd = static_cast<int>(reinterpret_cast<std::intptr_t>(m));
  return InstanceLock::Outcome::Acquired;
}

}  // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::CloseHandle(as_handle(fd_));
}

InstanceLock::Outcome InstanceLock::acquire(const std::filesystem::path& path) {
  if (fd_ >= 0) return Outcome::Acquired;
  error_.clear();
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  win::Handle file(::CreateFileW(long_form(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) {
    error_ = "cannot open " + path.string() + ": " + win::error_text(::GetLastError());
    return Outcome::Failed;
  }
  // The reparse point itself was opened, never what it names; a link there is refused.
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(file.get(), &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    error_ = path.string() + " is a link or a folder: a lock file is never opened through one";
    return Outcome::Failed;
  }
  file.reset();

  return take_mutex(mutex_name(path), path, fd_, error_);
}


InstanceLock::Outcome InstanceLock::acquire_folder(const std::filesystem::path& folder) {
  if (fd_ >= 0) return Outcome::Acquired;
  error_.clear();
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) std::filesystem::create_directories(folder, ec);
  // No access right beyond the attributes: a read-only folder opens as well as any other.
  win::Handle dir(::CreateFileW(long_form(folder).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir) {
    error_ = "cannot open the folder " + folder.string() + ": " + win::error_text(::GetLastError());
    return Outcome::Failed;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(dir.get(), &info)) {
    error_ = "cannot read the identity of the folder " + folder.string() + ": " + win::error_text(::GetLastError());
    return Outcome::Failed;
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    error_ = "cannot lock " + folder.string() + ": not a folder";
    return Outcome::Failed;
  }
  dir.reset();
  const std::uint64_t index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  const std::wstring name = L"Global\\zarvo-infrakit-folder-" + hex(info.dwVolumeSerialNumber, 8) + L"-" + hex(index, 16);
  return take_mutex(name, folder, fd_, error_);
}

}  // namespace zarvo
