#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/temp_name.h"

namespace zarvo {

namespace {

[[noreturn]] void fail(int err, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(err, std::generic_category(), what + " '" + path.string() + "'");
}

// Closes the descriptor and removes the temporary file unless release() was called.
class TempFile {
 public:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Closes the descriptor, reporting a failed close (a late write error on some file systems).
  void close_checked() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail(errno, "cannot write", path_);
  }
  void release() { path_.clear(); }

 private:
  int fd_;
  std::filesystem::path path_;
};

TempFile create_temp_beside(const std::filesystem::path& target, mode_t mode) {
  for (int tries = 0;; ++tries) {
    // The agent's own mark: a leftover of a killed run is known by it and nothing else.
    const std::filesystem::path tmp = target.parent_path() / agent_temp_name();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      // The umask may have narrowed the bits; the replacement must carry exactly `mode`.
      if (::fchmod(fd, mode) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        fail(err, "cannot set the mode of", tmp);
      }
      return TempFile(fd, tmp);
    }
    if (errno != EEXIST || tries > 100) fail(errno, "cannot create a temporary file beside", target);
  }
}

void write_all(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot write", path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void replace_file(const std::filesystem::path& link_or_path, std::string_view data, unsigned new_file_mode) {
  // A symbolic link is followed: the file it names is replaced and the link stays a link.
  std::error_code ec;
  std::filesystem::path path = std::filesystem::is_symlink(link_or_path, ec)
                                   ? std::filesystem::canonical(link_or_path, ec)
                                   : link_or_path;
  if (ec || path.empty()) path = link_or_path;
  mode_t mode = static_cast<mode_t>(new_file_mode) & 07777;
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) fail(errno, "cannot open", path);
  if (exists) {
    // Opening for writing is the rights check; nothing is written through this descriptor.
    int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (probe < 0) fail(errno, "cannot open for writing", path);
    ::close(probe);
    mode = st.st_mode & 07777;
  }

  TempFile tmp = create_temp_beside(path, mode);
  if (exists && ::geteuid() == 0) {
    // A replacement written by root keeps the original owner (a user's file stays the user's).
    if (::fchown(tmp.fd(), st.st_uid, st.st_gid) != 0) fail(errno, "cannot set the owner of", tmp.path());
  }
  write_all(tmp.fd(), data, tmp.path());
  if (::fsync(tmp.fd()) != 0) fail(errno, "cannot flush", tmp.path());
  tmp.close_checked();
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) fail(errno, "cannot replace", path);
  tmp.release();

  // Make the rename itself durable; a failure here no longer affects what readers see.
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::string read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) fail(errno, "cannot open", path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail(err, "cannot read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace zarvo
