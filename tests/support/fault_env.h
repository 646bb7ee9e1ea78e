// A file system that fails on request, for disk-fault tests without root or a small file
// system: it passes every call to a real Env and makes the chosen one fail instead.
//   - fail_after_bytes(n): the disk is full after n more bytes; the write that crosses the
//     limit writes what fits, then fails with ENOSPC (or the error given);
//   - fail(op, err, nth): the nth next call of `op` fails with `err` before doing anything;
//   - before(op, hook, nth): runs `hook` (e.g. take a folder away) right before the nth next
//     call of `op`, which then runs on the real disk and meets what the hook left;
//   - before_moving(from, hook): runs `hook` right before the first rename of `from` (e.g.
//     save a new version of the file a step is about to move away).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/env.h"

namespace zarvo::test {

class FaultEnv final : public Env {
 public:
  enum class Op { WritableMode, Create, OpenWrite, Append, Sync, Close, OpenRead, Rename, Remove, CreateFolders, SyncFolder };

  explicit FaultEnv(Env& base = Env::system()) : base_(base) {}

  void fail_after_bytes(std::uint64_t bytes, std::errc err = std::errc::no_space_on_device);
  void fail(Op op, std::errc err, int nth = 1);
  void before(Op op, std::function<void()> hook, int nth = 1);
  void before_moving(const std::filesystem::path& from, std::function<void()> hook);
  // Takes every fault and hook away: from now on the disk behaves.
  void heal();

  std::uint64_t bytes_written() const;
  int calls(Op op) const;

  std::optional<unsigned> writable_mode(const std::filesystem::path& path) override;
  std::unique_ptr<WritableFile> create_new(const std::filesystem::path& path, unsigned mode,
                                           const std::filesystem::path& owner_of) override;
  std::unique_ptr<WritableFile> open_write(const std::filesystem::path& path, std::uint64_t keep, bool must_be_new) override;
  std::unique_ptr<ReadableFile> open_read(const std::filesystem::path& path) override;
  void rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  void remove(const std::filesystem::path& path) override;
  void create_folders(const std::filesystem::path& path) override;
  void sync_folder(const std::filesystem::path& folder) override;

  // The fault checks of one call; public for the file wrapper.
  void enter(Op op, const std::filesystem::path& path);
  // How many of `wanted` bytes still fit on the disk (all of them when no limit is set).
  std::uint64_t room_for(std::uint64_t wanted);
  void wrote(std::uint64_t n);
  std::errc full_error() const;

 private:
  struct Rule {
    int countdown = 0;  // fires when it reaches 0 from 1
    std::optional<std::errc> err;
    std::function<void()> hook;
  };

  Env& base_;
  mutable std::mutex mutex_;
  std::map<Op, Rule> rules_;
  std::map<Op, int> calls_;
  std::map<std::filesystem::path, std::function<void()>> move_hooks_;
  std::optional<std::uint64_t> limit_;  // total bytes the disk takes from now
  std::errc full_ = std::errc::no_space_on_device;
  std::uint64_t written_ = 0;
};

}  // namespace zarvo::test
