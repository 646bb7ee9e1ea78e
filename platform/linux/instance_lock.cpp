/*
 * Takes an exclusive flock on a file without waiting for it, and holds it by keeping the
 * descriptor open in fd_ until the object is destroyed.
 */
#include "platform/instance_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zarvo {

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the flock
}

InstanceLock::Outcome InstanceLock::acquire(const std::filesystem::path& path) {
  if (fd_ >= 0) return Outcome::Acquired;
  error_.clear();
  std::error_code ec;
  // An error here is not looked at, because the open() below then fails and reports the reason.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error_ = "cannot open " + path.string() + ": " + std::strerror(errno);
    return Outcome::Failed;
  }
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    // Saved before close(), which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Outcome::HeldByOther;
    error_ = "cannot lock " + path.string() + ": " + std::strerror(err);
    return Outcome::Failed;
  }
  fd_ = fd;
  return Outcome::Acquired;
}

}  // namespace zarvo
