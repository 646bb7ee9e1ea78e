// The agent's way to the disk for whole-file writes and copies.
//
// The one atomic replace (platform/replace_file.h), every state file built on it, the backup
// area's copies and the bodies of downloads reach the file system through an Env. Env::system() is the real one
// (POSIX calls on Linux, Win32 calls on Windows): it holds no state and adds one virtual call
// per operation. A test hands in a different Env to make the disk fail at a chosen point
// (after N bytes, with a full disk, with a folder taken away) without root or a small file
// system.
//
// Every failure is thrown as std::system_error in the generic category, carrying the errno
// value (no_space_on_device, no_such_file_or_directory, permission_denied, ...) and a text that
// names the operation and the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace zarvo {

// A file opened for writing by an Env. Destroying it without close() closes it quietly.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `data` after what was written before.
  virtual void append(std::string_view data) = 0;
  // Makes what was written durable (fsync).
  virtual void sync() = 0;
  // Closes the file, reporting a late write error of the file system.
  virtual void close() = 0;
};

// A file opened for reading by an Env.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Reads up to `n` bytes into `buf`; 0 at the end of the file.
  virtual std::size_t read(char* buf, std::size_t n) = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // The real file system of this platform.
  static Env& system();

  // The permission bits of an existing `path` (0 where the platform has none), after checking
  // that this process may write it (it is opened for writing, nothing is written); nothing
  // when it does not exist.
  virtual std::optional<unsigned> writable_mode(const std::filesystem::path& path) = 0;

  // Creates `path`, which must not exist yet (errc::file_exists otherwise), with exactly the
  // permission bits `mode` whatever the umask. When `owner_of` is given and the process may
  // hand files to other users, the new file gets that file's owner and group.
  virtual std::unique_ptr<WritableFile> create_new(const std::filesystem::path& path, unsigned mode,
                                                   const std::filesystem::path& owner_of = {}) = 0;

  // Opens `path` for writing after its first `keep` bytes (created when missing, with the
  // default permission bits; cut to `keep` bytes when longer; 0: emptied): what is appended
  // follows them. A download's unfinished file. A link at `path` is never followed and anything
  // but a regular file is refused (errc::too_many_symbolic_link_levels, errc::invalid_argument on
  // Linux; a reparse point on Windows); with `must_be_new`, an existing `path` of any kind is
  // refused (errc::file_exists) and the file is created in this call.
  virtual std::unique_ptr<WritableFile> open_write(const std::filesystem::path& path, std::uint64_t keep,
                                                   bool must_be_new = false) = 0;

  virtual std::unique_ptr<ReadableFile> open_read(const std::filesystem::path& path) = 0;

  // Renames `from` over `to` in one step (replacing an existing `to`).
  virtual void rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;

  // Removes the file `path`; a missing file is no failure.
  virtual void remove(const std::filesystem::path& path) = 0;

  // Creates `path` and any missing folder above it.
  virtual void create_folders(const std::filesystem::path& path) = 0;

  // Makes the entries of `folder` durable (a rename in it survives a power cut).
  virtual void sync_folder(const std::filesystem::path& folder) = 0;
};

}  // namespace zarvo
