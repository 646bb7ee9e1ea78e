#include "platform/names.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <system_error>

namespace zarvo {

namespace fs = std::filesystem;

namespace {

// Magic numbers of the file systems that fold letter case (statfs f_type).
constexpr unsigned long kFoldingTypes[] = {
    0x4d44,      // FAT (vfat, msdos)
    0x2011BAB0,  // exFAT
    0x5346544e,  // NTFS (ntfs-3g, ntfs)
    0x7366746e,  // NTFS (ntfs3)
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
};

#ifndef FS_CASEFOLD_FL
#define FS_CASEFOLD_FL 0x40000000
#endif

}  // namespace

bool system_folds_case(const fs::path& root) {
  fs::path at = root;
  std::error_code ec;
  while (!at.empty() && !fs::is_directory(at, ec)) {
    if (at == at.parent_path()) return false;
    at = at.parent_path();
  }
  if (at.empty()) at = ".";
  struct statfs sf {};
  if (::statfs(at.c_str(), &sf) == 0)
    for (const unsigned long t : kFoldingTypes)
      if (static_cast<unsigned long>(sf.f_type) == t) return true;
  const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  long flags = 0;
  const bool casefold = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
  ::close(fd);
  return casefold;
}

}  // namespace zarvo
