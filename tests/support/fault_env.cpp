/*
 * Decides before each forwarded call whether a fault is due: enter() counts the call, and a rule
 * that comes due runs its hook or throws in place of the real call. Files opened for writing come
 * back in a wrapper that sends append, sync and close through the same check and charges the bytes
 * to one limit shared by all files. The wrapper keeps a reference to the FaultEnv, which must
 * outlive the files it hands out. Rules, counts and limit sit behind one mutex, which is released
 * before a hook or the real Env runs.
 */
#include "support/fault_env.h"

#include <algorithm>
#include <string>

namespace zarvo::test {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void raise(std::errc err, const std::string& what, const fs::path& path) {
  throw std::system_error(std::make_error_code(err), what + " '" + path.string() + "'");
}

class FaultWritableFile final : public WritableFile {
 public:
  FaultWritableFile(FaultEnv& env, std::unique_ptr<WritableFile> base, fs::path path)
      : env_(env), base_(std::move(base)), path_(std::move(path)) {}
  // Writes only what fits under the limit and then throws, so a short write leaves real bytes
  // behind: with 3 bytes of room, "hello" puts "hel" in the file. The count goes up after the real
  // append, so one that throws charges nothing.
  void append(std::string_view data) override {
    env_.enter(FaultEnv::Op::Append, path_);
    const std::uint64_t fits = env_.room_for(data.size());
    if (fits > 0) base_->append(data.substr(0, fits));
    env_.wrote(fits);
    if (fits < data.size()) raise(env_.full_error(), "cannot write", path_);
  }
  void sync() override {
    env_.enter(FaultEnv::Op::Sync, path_);
    base_->sync();
  }
  void close() override {
    env_.enter(FaultEnv::Op::Close, path_);
    base_->close();
  }

 private:
  FaultEnv& env_;
  std::unique_ptr<WritableFile> base_;
  fs::path path_;
};

}  // namespace

void FaultEnv::fail_after_bytes(std::uint64_t bytes, std::errc err) {
  std::lock_guard lock(mutex_);
  // The limit is a running total: with 100 bytes written so far, a call with 10 sets it to 110.
  limit_ = written_ + bytes;
  full_ = err;
}

void FaultEnv::fail(Op op, std::errc err, int nth) {
  std::lock_guard lock(mutex_);
  // Each operation has one rule: a later fail() or before() for the same `op` replaces it.
  rules_[op] = Rule{nth, err, nullptr};
}

void FaultEnv::before(Op op, std::function<void()> hook, int nth) {
  std::lock_guard lock(mutex_);
  rules_[op] = Rule{nth, std::nullopt, std::move(hook)};
}

void FaultEnv::heal() {
  std::lock_guard lock(mutex_);
  rules_.clear();
  move_hooks_.clear();
  limit_.reset();
}

std::uint64_t FaultEnv::bytes_written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

int FaultEnv::calls(Op op) const {
  std::lock_guard lock(mutex_);
  const auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

void FaultEnv::enter(Op op, const fs::path& path) {
  std::function<void()> hook;
  std::optional<std::errc> err;
  {
    std::lock_guard lock(mutex_);
    ++calls_[op];
    const auto it = rules_.find(op);
    // With nth = 2 the first call lowers the countdown to 1 and returns, the second reaches 0 and
    // fires. The rule is erased before its hook runs, so it fires once.
    if (it == rules_.end() || --it->second.countdown > 0) return;
    hook = std::move(it->second.hook);
    err = it->second.err;
    rules_.erase(it);
  }
  if (hook) hook();
  if (err) raise(*err, "injected fault at", path);
}

std::uint64_t FaultEnv::room_for(std::uint64_t wanted) {
  std::lock_guard lock(mutex_);
  if (!limit_) return wanted;
  return std::min(wanted, *limit_ > written_ ? *limit_ - written_ : 0);
}

void FaultEnv::wrote(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  written_ += n;
}

std::errc FaultEnv::full_error() const {
  std::lock_guard lock(mutex_);
  return full_;
}

std::optional<unsigned> FaultEnv::writable_mode(const fs::path& path) {
  enter(Op::WritableMode, path);
  return base_.writable_mode(path);
}

std::unique_ptr<WritableFile> FaultEnv::create_new(const fs::path& path, unsigned mode, const fs::path& owner_of) {
  enter(Op::Create, path);
  return std::make_unique<FaultWritableFile>(*this, base_.create_new(path, mode, owner_of), path);
}

std::unique_ptr<WritableFile> FaultEnv::open_write(const fs::path& path, std::uint64_t keep, bool must_be_new) {
  enter(Op::OpenWrite, path);
  return std::make_unique<FaultWritableFile>(*this, base_.open_write(path, keep, must_be_new), path);
}

std::unique_ptr<ReadableFile> FaultEnv::open_read(const fs::path& path) {
  enter(Op::OpenRead, path);
  return base_.open_read(path);
}

void FaultEnv::before_moving(const fs::path& from, std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  move_hooks_[from] = std::move(hook);
}

void FaultEnv::rename(const fs::path& from, const fs::path& to) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = move_hooks_.find(from); it != move_hooks_.end()) {
      hook = std::move(it->second);
      move_hooks_.erase(it);
    }
  }
  // Runs before enter(), so a Rename fault due on this same call strikes after the hook has done
  // its work.
  if (hook) hook();
  enter(Op::Rename, to);
  base_.rename(from, to);
}

void FaultEnv::remove(const fs::path& path) {
  enter(Op::Remove, path);
  base_.remove(path);
}

void FaultEnv::create_folders(const fs::path& path) {
  enter(Op::CreateFolders, path);
  base_.create_folders(path);
}

void FaultEnv::sync_folder(const fs::path& folder) {
  enter(Op::SyncFolder, folder);
  base_.sync_folder(folder);
}

}  // namespace zarvo::test
