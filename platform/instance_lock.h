// Single-instance guard: a per-program lock held for the life of the process.
//
// Linux: an exclusive, non-blocking flock() on a lock file, or on a read-only descriptor of a
// folder itself. The kernel drops the lock when the holder ends in any way (orderly exit,
// crash, kill), so a stale file never blocks a new start. The descriptor is close-on-exec:
// child processes (the converter) never inherit the lock.
#pragma once

#include <filesystem>
#include <string>

namespace zarvo {

class InstanceLock {
 public:
  enum class Outcome {
    Acquired,     // this process holds the lock now
    HeldByOther,  // another running instance holds it
    Failed,       // the lock file could not be opened or locked; error() says why
  };

  InstanceLock() = default;
  ~InstanceLock();  // releases the lock
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Tries once to take the lock on `path`, creating the file (and its folder) when missing.
  // Never waits for another holder.
  Outcome acquire(const std::filesystem::path& path);

  // Tries once to take the lock of the folder `folder` itself (made when missing), without
  // writing anything into it: a folder on a write-protected card or a read-only share locks
  // as well as any other. Every path that reaches the same folder (another spelling, a
  // symbolic link) takes the same lock; on Windows the lock holds for all users of the PC.
  // Never waits for another holder.
  Outcome acquire_folder(const std::filesystem::path& folder);

  bool held() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace zarvo
