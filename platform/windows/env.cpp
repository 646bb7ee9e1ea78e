#include "platform/env.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "platform/long_path.h"
#include "platform/windows/win_util.h"

// Windows: files are opened with CreateFileW, flushed with FlushFileBuffers, and MoveFileExW
// (write-through) renames one over another in one step. Permission bits do not exist here: a
// new file gets the folder's inherited rights, `mode` and `owner_of` are unused, and a target
// with the read-only attribute counts as not writable. Errors carry the errno value closest to
// the Windows code (EACCES, EROFS, ENOENT, ...).

namespace zarvo {

namespace fs = std::filesystem;

namespace {

// The code comes in as an argument because building the message may change the thread's last
// error.
[[noreturn]] void fail(DWORD err, const std::string& what, const fs::path& path) {
  throw std::system_error(win::errno_from(err), std::generic_category(),
                          what + " '" + path.string() + "'" + win::error_detail(err));
}

class WinWritableFile final : public WritableFile {
 public:
  WinWritableFile(win::Handle h, fs::path path) : h_(std::move(h)), path_(std::move(path)) {}
  void append(std::string_view data) override {
    while (!data.empty()) {
      // WriteFile takes a 32-bit count, so 2.5 GiB goes out in pieces of 1, 1 and 0.5 GiB;
      // advancing by `written` also covers a short write.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
      DWORD written = 0;
      if (!::WriteFile(h_.get(), data.data(), chunk, &written, nullptr)) fail(::GetLastError(), "cannot write", path_);
      data.remove_prefix(written);
    }
  }
  void sync() override {
    if (!::FlushFileBuffers(h_.get())) fail(::GetLastError(), "cannot flush", path_);
  }
  void close() override {
    // Released first, so that the destructor does not close the handle again; closing it here lets
    // a failure reach the caller.
    HANDLE h = h_.release();
    if (h != nullptr && !::CloseHandle(h)) fail(::GetLastError(), "cannot write", path_);
  }

 private:
  win::Handle h_;
  fs::path path_;
};

class WinReadableFile final : public ReadableFile {
 public:
  WinReadableFile(win::Handle h, fs::path path) : h_(std::move(h)), path_(std::move(path)) {}
  std::size_t read(char* buf, std::size_t n) override {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    if (!::ReadFile(h_.get(), buf, want, &got, nullptr)) fail(::GetLastError(), "cannot read", path_);
    // Zero means the end of the file, which ends the read loops of callers such as read_file().
    return got;
  }

 private:
  win::Handle h_;
  fs::path path_;
};

class WinEnv final : public Env {
 public:
  std::optional<unsigned> writable_mode(const fs::path& path) override {
    const DWORD attributes = ::GetFileAttributesW(long_form(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_FILE_NOT_FOUND) return std::nullopt;
      fail(err, "cannot open", path);
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) fail(ERROR_ACCESS_DENIED, "cannot open for writing", path);
    // Opening for writing is the rights check; nothing is written.
    win::Handle probe(::CreateFileW(long_form(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!probe) fail(::GetLastError(), "cannot open for writing", path);
    return 0u;
  }

  // A file that could not be made: an existing one is EEXIST, as the POSIX side reports it.
  [[noreturn]] static void fail_to_create(DWORD err, const fs::path& path) {
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS)
      throw std::system_error(EEXIST, std::generic_category(), "cannot create '" + path.string() + "'");
    fail(err, "cannot create", path);
  }

  std::unique_ptr<WritableFile> create_new(const fs::path& path, unsigned /*mode*/,
                                           const fs::path& /*owner_of*/) override {
    // CREATE_NEW refuses whatever stands at `path`, a reparse point included.
    win::Handle h(::CreateFileW(long_form(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) fail_to_create(::GetLastError(), path);
    return std::make_unique<WinWritableFile>(std::move(h), path);
  }

  std::unique_ptr<WritableFile> open_write(const fs::path& path, std::uint64_t keep, bool must_be_new) override {
    // The reparse point itself is opened, never what it names, and refused before anything
    // is cut or written.
    win::Handle h(::CreateFileW(long_form(path).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, must_be_new ? CREATE_NEW : OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) fail_to_create(::GetLastError(), path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info)) fail(::GetLastError(), "cannot open", path);
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
      throw std::system_error(EINVAL, std::generic_category(),
                              "refusing to write through the link or into the folder '" + path.string() + "'");
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(keep);
    if (!::SetFilePointerEx(h.get(), at, nullptr, FILE_BEGIN) || !::SetEndOfFile(h.get()))
      fail(::GetLastError(), "cannot open", path);
    return std::make_unique<WinWritableFile>(std::move(h), path);
  }

  std::unique_ptr<ReadableFile> open_read(const fs::path& path) override {
    win::Handle h(::CreateFileW(long_form(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) fail(::GetLastError(), "cannot open", path);
    return std::make_unique<WinReadableFile>(std::move(h), path);
  }

  void rename(const fs::path& from, const fs::path& to) override {
    if (!::MoveFileExW(long_form(from).c_str(), long_form(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      fail(::GetLastError(), "cannot replace", to);
  }

  void remove(const fs::path& path) override {
    if (!::DeleteFileW(long_form(path).c_str())) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) fail(err, "cannot remove", path);
    }
  }

  void create_folders(const fs::path& path) override {
    // Up from `path` to the first folder that is there, then down again creating each one;
    // never above the drive or share of the long form.
    const fs::path full = long_form(path);
    const std::wstring& text = full.native();
    std::size_t root = 7;  // \\?\C:\ (a path relative to nothing stays as written)
    if (text.rfind(L"\\\\?\\UNC\\", 0) == 0) {
      root = text.find(L'\\', 8);
      root = root == std::wstring::npos ? text.size() : text.find(L'\\', root + 1);
      if (root == std::wstring::npos) root = text.size();
    }
    std::vector<fs::path> missing;
    for (fs::path p = full; p.native().size() > root; p = p.parent_path()) {
      const DWORD attributes = ::GetFileAttributesW(p.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) fail(ERROR_DIRECTORY, "cannot create the folder", path);
        break;
      }
      missing.push_back(p);
      if (p.parent_path() == p) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::CreateDirectoryW(it->c_str(), nullptr)) continue;
      const DWORD err = ::GetLastError();
      if (err != ERROR_ALREADY_EXISTS) fail(err, "cannot create the folder", path);
    }
  }

  // MoveFileExW with MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk.
  void sync_folder(const fs::path& /*folder*/) override {}
};

}  // namespace

Env& Env::system() {
  static WinEnv env;
  return env;
}

}  // namespace zarvo
