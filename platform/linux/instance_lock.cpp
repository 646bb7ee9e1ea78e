#include "platform/instance_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarvo {

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the flock
}

namespace {

// Takes the exclusive lock of `fd` (which it closes when the lock is not taken).
InstanceLock::Outcome lock_descriptor(int fd, const std::filesystem::path& path, std::string& error) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return InstanceLock::Outcome::HeldByOther;
    error = "cannot lock " + path.string() + ": " + std::strerror(err);
    return InstanceLock::Outcome::Failed;
  }
  return InstanceLock::Outcome::Acquired;
}

}  // namespace

InstanceLock::Outcome InstanceLock::acquire(const std::filesystem::path& path) {
  if (fd_ >= 0) return Outcome::Acquired;
  error_.clear();
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // A link at the lock's name is refused, never followed: the agent creates no file where
  // someone else points it. O_NONBLOCK keeps a FIFO there from stalling the start.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    const int err = errno;
    error_ = err == ELOOP ? path.string() + " is a symbolic link: a lock file is never opened through one"
                          : "cannot open " + path.string() + ": " + std::strerror(err);
    return Outcome::Failed;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error_ = path.string() + " is not a regular file: a lock file must be one";
    return Outcome::Failed;
  }
  const Outcome outcome = lock_descriptor(fd, path, error_);
  if (outcome == Outcome::Acquired) fd_ = fd;
  return outcome;
}

InstanceLock::Outcome InstanceLock::acquire_folder(const std::filesystem::path& folder) {
  if (fd_ >= 0) return Outcome::Acquired;
  error_.clear();
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) std::filesystem::create_directories(folder, ec);
  // A folder opened for reading only: flock() needs no write access, so a write-protected
  // folder locks too. The lock belongs to the folder's inode, whatever path reached it.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error_ = "cannot open the folder " + folder.string() + ": " + std::strerror(errno);
    return Outcome::Failed;
  }
  const Outcome outcome = lock_descriptor(fd, folder, error_);
  if (outcome == Outcome::Acquired) fd_ = fd;
  return outcome;
}

}  // namespace zarvo
