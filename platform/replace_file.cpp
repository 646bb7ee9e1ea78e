#include "platform/replace_file.h"

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/temp_name.h"

namespace zarvo {

namespace fs = std::filesystem;

namespace {

// Removes the file unless release() was called; closes it quietly when still open.
class NewFile {
 public:
  NewFile(Env& env, std::unique_ptr<WritableFile> file, fs::path path)
      : env_(env), file_(std::move(file)), path_(std::move(path)) {}
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() {
    file_.reset();
    if (path_.empty()) return;
    try {
      env_.remove(path_);
    } catch (const std::exception&) {
      // The folder itself may be gone; there is nothing left to clean then.
    }
  }
  WritableFile& operator*() { return *file_; }
  WritableFile* operator->() { return file_.get(); }
  const fs::path& path() const { return path_; }
  void close() {
    auto file = std::move(file_);
    file->close();
  }
  void release() { path_.clear(); }

 private:
  Env& env_;
  std::unique_ptr<WritableFile> file_;
  fs::path path_;
};

NewFile create_temp_beside(Env& env, const fs::path& target, unsigned mode, const fs::path& owner_of) {
  for (int tries = 0;; ++tries) {
    // The agent's own mark: a leftover of a killed run is known by it and nothing else.
    fs::path tmp = target.parent_path() / agent_temp_name();
    try {
      auto file = env.create_new(tmp, mode, owner_of);
      return NewFile(env, std::move(file), std::move(tmp));
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::file_exists && tries < 100) continue;
      throw std::system_error(e.code(), "cannot create a temporary file beside '" + target.string() + "'");
    }
  }
}

}  // namespace

namespace {

void replace(const fs::path& link_or_path, std::string_view data, unsigned new_file_mode, bool keep_mode, Env& env) {
  std::error_code ec;
  fs::path path = fs::is_symlink(link_or_path, ec) ? fs::canonical(link_or_path, ec) : link_or_path;
  if (ec || path.empty()) path = link_or_path;

  const std::optional<unsigned> old_mode = env.writable_mode(path);
  const unsigned mode = (old_mode && keep_mode ? *old_mode : new_file_mode) & 07777;
  NewFile tmp = create_temp_beside(env, path, mode, old_mode ? path : fs::path());
  try {
    tmp->append(data);
    tmp->sync();
    tmp.close();
  } catch (const std::system_error& e) {
    // The temporary name means nothing to a reader of the log: the message names the target.
    throw std::system_error(e.code(), "cannot write '" + path.string() + "'");
  }
  env.rename(tmp.path(), path);
  tmp.release();

  // Make the rename itself durable; a failure here no longer affects what readers see.
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  try {
    env.sync_folder(dir);
  } catch (const std::system_error&) {
  }
}

}  // namespace

void replace_file(const fs::path& path, std::string_view data, unsigned new_file_mode, Env& env) {
  replace(path, data, new_file_mode, true, env);
}

void replace_private_file(const fs::path& path, std::string_view data, Env& env) {
  replace(path, data, 0600, false, env);
}

void make_private(const fs::path& path) {
#ifdef _WIN32
  (void)path;
#else
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec) throw std::system_error(ec, "cannot read the mode of '" + path.string() + "'");
  if (fs::is_symlink(st)) return;
  const fs::perms others = fs::perms::group_all | fs::perms::others_all;
  if ((st.permissions() & others) == fs::perms::none) return;
  fs::permissions(path, others, fs::perm_options::remove | fs::perm_options::nofollow, ec);
  if (ec) throw std::system_error(ec, "cannot make '" + path.string() + "' private");
#endif
}

void copy_to_new_file(const fs::path& from, const fs::path& to, unsigned mode, Env& env) {
  auto in = env.open_read(from);
  NewFile out(env, env.create_new(to, mode), to);
  std::vector<char> buf(std::size_t{1} << 20);
  for (std::size_t n; (n = in->read(buf.data(), buf.size())) > 0;) out->append(std::string_view(buf.data(), n));
  out->sync();
  out.close();
  out.release();
}

std::string read_file(const fs::path& path, Env& env) {
  auto in = env.open_read(path);
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = in->read(buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

}  // namespace zarvo
