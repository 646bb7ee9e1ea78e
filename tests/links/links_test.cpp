// The agent's own files are never written through a link: a fresh temporary file is created
// new, an unfinished one is opened only as the regular file it is, and a lock file that is a
// link is refused.
#include <fstream>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/instance_lock.h"
#include "platform/replace_file.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;

std::string content(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(ExclusiveCreation, AnExistingFileIsRefusedAndKeptWhole) {
  test::TempDir dir;
  const fs::path existing = dir.path() / "existing";
  put(existing, "kept");
  Env& env = Env::system();
  try {
    env.open_write(existing, 0, true);
    ADD_FAILURE() << "an existing file was opened as a new one";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists) << e.what();
  }
  EXPECT_THROW(env.create_new(existing, 0600), std::system_error);
  EXPECT_EQ(content(existing), "kept");

  // A name that is free is created, and written from its first byte.
  const fs::path fresh = dir.path() / "fresh";
  auto f = env.open_write(fresh, 0, true);
  f->append("new");
  f->close();
  EXPECT_EQ(content(fresh), "new");
}

#ifndef _WIN32
TEST(ExclusiveCreation, ALinkIsNeverWrittenThrough) {
  test::TempDir dir, outside;
  const fs::path victim = outside.path() / "victim";
  const fs::path dangling = outside.path() / "not-yet";
  const fs::path to_file = dir.path() / "to-file", to_nothing = dir.path() / "to-nothing";
  put(victim, "outside");
  fs::create_symlink(victim, to_file);
  fs::create_symlink(dangling, to_nothing);
  Env& env = Env::system();
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const std::vector<Case> cases = {
      {"continue at a link", [&] { env.open_write(to_file, 3); }},
      {"empty a link", [&] { env.open_write(to_file, 0); }},
      {"new file at a link", [&] { env.open_write(to_file, 0, true); }},
      {"new file at a dangling link", [&] { env.open_write(to_nothing, 0); }},
      {"create_new at a link", [&] { env.create_new(to_nothing, 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.write(), std::system_error);
    EXPECT_EQ(content(victim), "outside");
    EXPECT_FALSE(fs::exists(dangling));
    EXPECT_TRUE(fs::is_symlink(to_file) && fs::is_symlink(to_nothing));
  }
  // A folder, not a file, at the name: refused before anything is cut.
  EXPECT_THROW(env.open_write(outside.path(), 0), std::system_error);
  EXPECT_EQ(content(victim), "outside");
}

TEST(LockFile, ALinkAtTheLockIsRefusedAndNothingIsCreatedWhereItPoints) {
  test::TempDir dir, outside;
  const fs::path target = outside.path() / "planted";
  const fs::path lock_path = dir.path() / ".zarvo-infrakit.lock";
  fs::create_symlink(target, lock_path);
  InstanceLock lock;
  EXPECT_EQ(lock.acquire(lock_path), InstanceLock::Outcome::Failed);
  EXPECT_FALSE(lock.held());
  EXPECT_NE(lock.error().find(lock_path.string()), std::string::npos) << lock.error();
  EXPECT_NE(lock.error().find("symbolic link"), std::string::npos) << lock.error();
  EXPECT_FALSE(fs::exists(target));

  // The same name as a plain file locks, once.
  fs::remove(lock_path);
  ASSERT_EQ(lock.acquire(lock_path), InstanceLock::Outcome::Acquired) << lock.error();
  InstanceLock second;
  EXPECT_EQ(second.acquire(lock_path), InstanceLock::Outcome::HeldByOther);
}
#endif

}  // namespace
}  // namespace zarvo
