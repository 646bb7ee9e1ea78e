#include "platform/replace_file.h"

#include "platform/temp_name.h"
#include "platform/windows/win_util.h"

// Windows: the new content goes to a file of the agent's temporary-name shape in the target's
// folder, is flushed, and MoveFileExW puts it in place in one step. A target with the read-only
// attribute is refused before anything is written. Permission bits do not
// exist here: a new file gets the folder's inherited rights, and `new_file_mode` is unused.
// Errors carry the errno value closest to the Windows code (EACCES, EROFS, ENOENT, ...).

namespace zarvo {

namespace {

[[noreturn]] void fail(DWORD err, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(win::errno_from(err), std::generic_category(),
                          what + " '" + path.string() + "' (" + win::error_text(err) + ")");
}

// Removes the temporary file unless release() was called.
class TempFile {
 public:
  TempFile(win::Handle h, std::filesystem::path path) : h_(std::move(h)), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    h_.reset();
    if (!path_.empty()) ::DeleteFileW(path_.c_str());
  }
  HANDLE get() const { return h_.get(); }
  const std::filesystem::path& path() const { return path_; }
  void close() { h_.reset(); }
  void release() { path_.clear(); }

 private:
  win::Handle h_;
  std::filesystem::path path_;
};

TempFile create_temp_beside(const std::filesystem::path& target) {
  const std::filesystem::path dir = target.parent_path();
  for (int tries = 0;; ++tries) {
    std::filesystem::path tmp = dir / agent_temp_name();
    win::Handle h(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h) return TempFile(std::move(h), tmp);
    const DWORD err = ::GetLastError();
    if ((err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) || tries > 100)
      fail(err, "cannot create a temporary file beside", target);
  }
}

}  // namespace

void replace_file(const std::filesystem::path& path, std::string_view data, unsigned /*new_file_mode*/) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND) fail(err, "cannot open", path);
  } else if (attributes & FILE_ATTRIBUTE_READONLY) {
    fail(ERROR_ACCESS_DENIED, "cannot open for writing", path);
  } else {
    // Opening for writing is the rights check (a read-only file fails here); nothing is written.
    win::Handle probe(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!probe) fail(::GetLastError(), "cannot open for writing", path);
  }

  TempFile tmp = create_temp_beside(path);
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(tmp.get(), data.data(), chunk, &written, nullptr)) fail(::GetLastError(), "cannot write", tmp.path());
    data.remove_prefix(written);
  }
  if (!::FlushFileBuffers(tmp.get())) fail(::GetLastError(), "cannot flush", tmp.path());
  tmp.close();
  if (!::MoveFileExW(tmp.path().c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    fail(::GetLastError(), "cannot replace", path);
  tmp.release();
}

std::string read_file(const std::filesystem::path& path) {
  win::Handle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) fail(::GetLastError(), "cannot open", path);
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) fail(::GetLastError(), "cannot read", path);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace zarvo
