/*
 * Implements Env with POSIX calls on file descriptors. PosixEnv opens files and hands each
 * descriptor to a reader or writer object, which closes it when destroyed; the other operations
 * act on paths directly. A failed call ends in a thrown std::system_error naming the operation and
 * the path. To replace a file durably, a caller appends, syncs and closes the new file, renames
 * it, then syncs the folder.
 */
#include "platform/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace zarvo {

namespace fs = std::filesystem;

namespace {

// Callers pass errno by value, so building the message here cannot change the code that is thrown.
[[noreturn]] void fail(int err, const std::string& what, const fs::path& path) {
  throw std::system_error(err, std::generic_category(), what + " '" + path.string() + "'");
}

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void append(std::string_view data) override {
    // write() may take fewer bytes than offered: if it takes 6 of 10, the loop offers the
    // remaining 4. After a failure the bytes already taken stay in the file.
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(errno, "cannot write", path_);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void sync() override {
    if (::fsync(fd_) != 0) fail(errno, "cannot flush", path_);
  }
  void close() override {
    const int fd = fd_;
    // The descriptor is given up before the close, so the destructor cannot close that number
    // again when a failed close throws. A second close() does nothing.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) fail(errno, "cannot write", path_);
  }

 private:
  int fd_;
  fs::path path_;
};

class PosixReadableFile final : public ReadableFile {
 public:
  PosixReadableFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixReadableFile() override { ::close(fd_); }
  std::size_t read(char* buf, std::size_t n) override {
    // Only EINTR repeats the read. A short count goes back to the caller as it is, and 0 means the
    // end of the file (or `n` was 0).
    for (;;) {
      const ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) fail(errno, "cannot read", path_);
    }
  }

 private:
  int fd_;
  fs::path path_;
};

class PosixEnv final : public Env {
 public:
  std::optional<unsigned> writable_mode(const fs::path& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // stat() follows links, so a link whose target is gone also counts as not existing.
      if (errno == ENOENT) return std::nullopt;
      fail(errno, "cannot open", path);
    }
    // Opening for writing is the rights check; nothing is written through this descriptor.
    const int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (probe < 0) fail(errno, "cannot open for writing", path);
    ::close(probe);
    // The mask keeps the nine permission bits plus set-user-ID, set-group-ID and sticky, and drops
    // the file type.
    return static_cast<unsigned>(st.st_mode & 07777);
  }

  std::unique_ptr<WritableFile> create_new(const fs::path& path, unsigned mode, const fs::path& owner_of) override {
    // O_EXCL refuses whatever stands at `path`, a link included; O_NOFOLLOW says so twice.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode & 07777));
    if (fd < 0) fail(errno, "cannot create", path);
    auto file = std::make_unique<PosixWritableFile>(fd, path);
    // Closes and unlinks the new file before throwing, so no half-prepared file stays behind.
    // `err` is taken as an argument because the close and the unlink may overwrite errno.
    auto undo = [&](int err, const char* what) {
      file.reset();
      ::unlink(path.c_str());
      fail(err, what, path);
    };
    // The umask may have narrowed the bits; the new file must carry exactly `mode`.
    if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) undo(errno, "cannot set the mode of");
    // Only an effective user of root gets here; for other users `owner_of` is ignored and the file
    // keeps the owner it was created with.
    if (!owner_of.empty() && ::geteuid() == 0) {
      // A replacement written by root keeps the original owner (a user's file stays the user's).
      struct stat st {};
      if (::stat(owner_of.c_str(), &st) != 0) undo(errno, "cannot read the owner of");
      if (::fchown(fd, st.st_uid, st.st_gid) != 0) undo(errno, "cannot set the owner of");
    }
    return file;
  }

  std::unique_ptr<WritableFile> open_write(const fs::path& path, std::uint64_t keep, bool must_be_new) override {
    // Never through a link, and never into a FIFO or a device: O_NONBLOCK keeps the open of a
    // FIFO from waiting for a reader, and the type is checked before a byte is cut or written.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (must_be_new ? O_EXCL : 0);
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
      if (errno == ELOOP) fail(errno, "refusing to write through the symbolic link", path);
      fail(errno, "cannot create", path);
    }
    // The writer takes the descriptor before the checks below, so a throw from them closes it.
    auto file = std::make_unique<PosixWritableFile>(fd, path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(errno, "cannot open", path);
    if (!S_ISREG(st.st_mode)) fail(EINVAL, "refusing to write into what is not a regular file", path);
    // O_NONBLOCK was wanted only for the open; the other status flags are kept as read.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) fail(errno, "cannot open", path);
    // ftruncate() leaves the write position alone, hence the seek. With `keep` 100, a file of 150
    // bytes is cut to 100 and the next append starts at offset 100.
    if (::ftruncate(fd, static_cast<off_t>(keep)) != 0 || ::lseek(fd, 0, SEEK_END) < 0) fail(errno, "cannot open", path);
    return file;
  }

  std::unique_ptr<ReadableFile> open_read(const fs::path& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) fail(errno, "cannot open", path);
    return std::make_unique<PosixReadableFile>(fd, path);
  }

  void rename(const fs::path& from, const fs::path& to) override {
    // The message names only `to`, even when `from` is what caused the failure.
    if (::rename(from.c_str(), to.c_str()) != 0) fail(errno, "cannot replace", to);
  }

  void remove(const fs::path& path) override {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(errno, "cannot remove", path);
  }

  void create_folders(const fs::path& path) override {
    std::error_code ec;
    // Folders that already exist set no error, so repeating the call is harmless.
    fs::create_directories(path, ec);
    if (ec) throw std::system_error(ec, "cannot create the folder '" + path.string() + "'");
  }

  void sync_folder(const fs::path& folder) override {
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) fail(errno, "cannot open the folder", folder);
    const int rc = ::fsync(dfd);
    // Saved before the close, which may overwrite errno; the value matters only when fsync failed.
    const int err = errno;
    ::close(dfd);
    if (rc != 0) fail(err, "cannot flush the folder", folder);
  }
};

}  // namespace

Env& Env::system() {
  // Built on the first call and shared by all callers; it has no data members, so sharing it needs
  // no lock.
  static PosixEnv env;
  return env;
}

}  // namespace zarvo
