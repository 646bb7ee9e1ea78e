// The cost of the file-system seam and of flushed copies, against peers in the same run:
//   - replace: a state file of --state-size bytes (1 MiB unless told) replaced whole through
//     replace_file() on the real Env, against the same steps made with plain POSIX calls
//     (create beside, write, fsync, close, rename, fsync of the folder), alternately;
//   - copy: a backup copy of a --size byte file (256 MiB unless told) through
//     copy_to_new_file(), against "cp" followed by "sync" of the copy, alternately.
// Prints each median, the ratios and whether they meet the target (replace <= 1.10,
// copy <= 1.25); exit status 1 when one is missed.
//
//   bench_replace [--state-size BYTES] [--size BYTES] [--rounds N] [--keep]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "bench/support.h"
#include "platform/replace_file.h"
#include "platform/temp_name.h"

namespace fs = std::filesystem;
using namespace zarvo;

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::system_error(errno, std::generic_category(), what);
}

// The replace without the seam: the same system calls in the same order (the link check, the
// rights check of the old file, its mode and, for root, its owner carried over).
void plain_replace(const fs::path& path, const std::string& data) {
  struct stat st {};
  check(::lstat(path.c_str(), &st) == 0 || errno == ENOENT, "lstat");
  const bool exists = ::stat(path.c_str(), &st) == 0;
  mode_t mode = 0600;
  if (exists) {
    const int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    check(probe >= 0, "open for writing");
    ::close(probe);
    mode = st.st_mode & 07777;
  }
  const fs::path tmp = path.parent_path() / agent_temp_name();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  check(fd >= 0, "open");
  check(::fchmod(fd, mode) == 0, "fchmod");
  if (exists && ::geteuid() == 0) {
    struct stat owner {};
    check(::stat(path.c_str(), &owner) == 0, "stat");
    check(::fchown(fd, owner.st_uid, owner.st_gid) == 0, "fchown");
  }
  for (std::size_t off = 0; off < data.size();) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    check(n >= 0, "write");
    off += static_cast<std::size_t>(n);
  }
  check(::fsync(fd) == 0, "fsync");
  check(::close(fd) == 0, "close");
  check(::rename(tmp.c_str(), path.c_str()) == 0, "rename");
  const int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(dfd >= 0, "open folder");
  ::fsync(dfd);
  ::close(dfd);
}

template <class F>
double timed(F&& f) {
  const double t0 = bench::now_seconds();
  f();
  return bench::now_seconds() - t0;
}

bool read_number(const char* text, std::uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v == 0) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t state_size = 1u << 20, size = 256u << 20, rounds = 9;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::uint64_t* into = a == "--state-size" ? &state_size : a == "--size" ? &size : a == "--rounds" ? &rounds : nullptr;
    if (a == "--keep") {
      keep = true;
    } else if (!into || i + 1 >= argc || !read_number(argv[++i], *into)) {
      std::cerr << "usage: bench_replace [--state-size BYTES] [--size BYTES] [--rounds N] [--keep]\n";
      return 2;
    }
  }
  bench::ScratchDir dir("replace");
  if (keep) dir.keep();

  // A state file looks like a JSON list of records.
  std::string state;
  while (state.size() < state_size) state += R"({"project":"Site A","path":["Trench","surface.xml"],"uuid":"x"},)";
  state.resize(state_size);
  const fs::path seam_file = dir.path() / "sync_record";
  const fs::path plain_file = dir.path() / "sync_record.plain";
  std::vector<double> seam, plain;
  for (std::uint64_t r = 0; r < rounds * 10; ++r) {
    // Which one goes first alternates, so that neither always meets the other's flush.
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == (r % 2 == 0))
        seam.push_back(timed([&] { replace_file(seam_file, state); }));
      else
        plain.push_back(timed([&] { plain_replace(plain_file, state); }));
    }
  }

  const fs::path big = dir.path() / "big.bin";
  bench::write_sized_file(big, size);
  std::vector<double> ours, cp;
  for (std::uint64_t r = 0; r < rounds; ++r) {
    const fs::path a = dir.path() / ("copy-a-" + std::to_string(r));
    const fs::path b = dir.path() / ("copy-b-" + std::to_string(r));
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == (r % 2 == 0)) {
        ours.push_back(timed([&] { copy_to_new_file(big, a, 0644); }));
      } else {
        cp.push_back(timed([&] {
          if (bench::run({"cp", "--reflink=never", big.string(), b.string()}) != 0 ||
              bench::run({"sync", b.string()}) != 0)
            throw std::runtime_error("cp or sync failed");
        }));
      }
    }
    fs::remove(a);
    fs::remove(b);
  }

  const double replace_ratio = bench::median(seam) / bench::median(plain);
  const double copy_ratio = bench::median(ours) / bench::median(cp);
  std::printf("replace %llu bytes: seam %.3f ms, plain calls %.3f ms, ratio %.3f (target <= 1.10)\n",
              static_cast<unsigned long long>(state_size), bench::median(seam) * 1e3, bench::median(plain) * 1e3,
              replace_ratio);
  std::printf("copy %llu bytes: copy_to_new_file %.3f s, cp + sync %.3f s, ratio %.3f (target <= 1.25)\n",
              static_cast<unsigned long long>(size), bench::median(ours), bench::median(cp), copy_ratio);
  return replace_ratio <= 1.10 && copy_ratio <= 1.25 ? 0 : 1;
}
