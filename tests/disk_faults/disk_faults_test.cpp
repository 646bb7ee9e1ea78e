// Disk faults met by the one atomic replace, the state files built on it and the backup area's
// copies, injected through a failing file system: a full disk part way through a write, a
// failed flush, close or rename, a folder taken away in the middle. In every case the old file
// stays whole, nothing half-written is left beside it, and the error says what failed where.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/replace_file.h"
#include "platform/temp_name.h"
#include "support/fault_env.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "sync/backup.h"
#include "sync/download_phase.h"
#include "sync/state_files.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using test::FaultEnv;
using test::slurp;
using test::spit;
using Op = FaultEnv::Op;

// Every entry below `dir` (files and folders), as paths relative to it.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().lexically_relative(dir).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

bool mentions(const std::system_error& e, const std::string& text) {
  return std::string(e.what()).find(text) != std::string::npos;
}

// ------------------------------------------------------------------- the atomic replace

struct ReplaceFault {
  const char* name;
  std::function<void(FaultEnv&)> arm;
  std::errc expected;
};

TEST(ReplaceFileFaults, TheOldFileStaysWholeAndNothingIsLeftBeside) {
  const std::string old_text = "user;enc1:AAAA;60";
  const std::string new_text(100000, 'n');
  const std::vector<ReplaceFault> cases = {
      {"disk full before the first byte", [](FaultEnv& e) { e.fail_after_bytes(0); }, std::errc::no_space_on_device},
      {"disk full part way", [](FaultEnv& e) { e.fail_after_bytes(4097); }, std::errc::no_space_on_device},
      {"write error", [](FaultEnv& e) { e.fail(Op::Append, std::errc::io_error); }, std::errc::io_error},
      {"flush fails", [](FaultEnv& e) { e.fail(Op::Sync, std::errc::io_error); }, std::errc::io_error},
      {"close reports a late write error", [](FaultEnv& e) { e.fail(Op::Close, std::errc::no_space_on_device); },
       std::errc::no_space_on_device},
      {"rename refused", [](FaultEnv& e) { e.fail(Op::Rename, std::errc::read_only_file_system); },
       std::errc::read_only_file_system},
      {"no temporary file can be made", [](FaultEnv& e) { e.fail(Op::Create, std::errc::no_space_on_device); },
       std::errc::no_space_on_device},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path target = dir.path() / "config.txt";
    spit(target, old_text);
    FaultEnv env;
    c.arm(env);
    try {
      replace_file(target, new_text, 0600, env);
      ADD_FAILURE() << "the replace reported success";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), c.expected) << e.what();
      EXPECT_TRUE(mentions(e, target.string())) << e.what();
    }
    EXPECT_EQ(slurp(target), old_text);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.txt"});
  }
}

TEST(ReplaceFileFaults, AFailedFolderFlushAfterTheRenameKeepsTheNewContent) {
  // Once renamed, readers see the new file: a failing folder flush changes nothing for them.
  test::TempDir dir;
  const fs::path target = dir.path() / "local_files";
  spit(target, "[]\n");
  FaultEnv env;
  env.fail(Op::SyncFolder, std::errc::io_error);
  replace_file(target, "[[\"a\"]]\n", 0600, env);
  EXPECT_EQ(slurp(target), "[[\"a\"]]\n");
  EXPECT_EQ(env.calls(Op::SyncFolder), 1);
}

TEST(ReplaceFileFaults, AFolderThatVanishesMidwayIsReportedAndNotMadeAgain) {
#ifdef _WIN32
  // A folder that holds an open file cannot be removed there: it cannot vanish while the
  // temporary file is written.
  const std::vector<Op> moments = {Op::Create, Op::Rename};
#else
  const std::vector<Op> moments = {Op::Create, Op::Append, Op::Rename};
#endif
  for (const Op when : moments) {
    SCOPED_TRACE(static_cast<int>(when));
    test::TempDir dir;
    const fs::path folder = dir.path() / "work";
    const fs::path target = folder / "sync_record";
    spit(target, "[]\n");
    FaultEnv env;
    env.before(when, [&] { fs::remove_all(folder); });
    try {
      replace_file(target, "[{}]\n", 0600, env);
      ADD_FAILURE() << "the replace reported success";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << e.what();
      EXPECT_TRUE(mentions(e, "sync_record")) << e.what();
    }
    EXPECT_FALSE(fs::exists(folder));
  }
}

TEST(ReplaceFileFaults, TheRealDiskTakesTheWholeContentWithItsMode) {
  test::TempDir dir;
  const fs::path target = dir.path() / "hosts";
  replace_file(target, "127.0.0.1 localhost\n", 0644);
#ifndef _WIN32  // no permission bits there: a new file takes its folder's inherited rights
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, static_cast<fs::perms>(0644));
  fs::permissions(target, static_cast<fs::perms>(0640));
#endif
  const std::string big(3 << 20, 'x');
  replace_file(target, big);
  EXPECT_EQ(slurp(target), big);
#ifndef _WIN32
  // The replacement keeps the permission bits of the file it replaced, not the default.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, static_cast<fs::perms>(0640));
#endif
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"hosts"});
}

// ------------------------------------------------------------------- state files

#ifndef _WIN32
// State files an earlier version left readable by everyone are the user's only after their
// next write, whichever routine writes them; a replaced file of the system keeps its mode.
TEST(StateFileModes, EveryStateFileIsTheUsersOnlyAfterItsNextWrite) {
  test::TempDir dir;
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> writers = {
      {"sync_record", [](const fs::path& p) { write_sync_records(p, {}); }},
      {"synced_projects", [](const fs::path& p) { write_synced_projects(p, {"Site A"}); }},
      {"local_files", [](const fs::path& p) { write_local_files(p, {}); }},
      {"logpointID.txt", [](const fs::path& p) { replace_private_file(p, "u;1;2;x\n"); }},
  };
  for (const auto& [name, write] : writers) {
    const fs::path file = dir.path() / name;
    test::spit(file, "old");
    fs::permissions(file, fs::perms(0644));
    write(file);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600)) << name;
    EXPECT_NE(slurp(file), "old") << name;
  }
}
#endif

std::vector<rules::SyncRecord> records_of(std::initializer_list<const char*> names) {
  std::vector<rules::SyncRecord> out;
  for (const char* n : names) {
    rules::SyncRecord r;
    r.project = "Site A";
    r.path = {"Trench", n};
    r.uuid = std::string("uuid-") + n;
    r.timestamp = "2026-12-21T12:00:00.000Z";
    r.filesize = 10;
    r.local_mtime = 1766318400;
    r.local_size = 10;
    out.push_back(r);
  }
  return out;
}

TEST(StateFileFaults, AFullDiskKeepsTheLastRecordsAndTheNextSaveWritesTheChange) {
  test::TempDir dir;
  const fs::path file = dir.path() / kSyncRecord;
  FaultEnv env;
  SyncRecords records(file, {}, env);
  for (auto& r : records_of({"a.xml", "b.xml"})) records.put(r);
  records.save();
  const std::string saved = slurp(file);
  ASSERT_EQ(read_sync_records(file).size(), 2u);

  for (auto& r : records_of({"c.xml"})) records.put(r);
  env.fail_after_bytes(20);
  try {
    records.save();
    ADD_FAILURE() << "a save onto a full disk reported success";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_space_on_device) << e.what();
    EXPECT_TRUE(mentions(e, "sync_record")) << e.what();
  }
  EXPECT_EQ(slurp(file), saved);
  // No temporary file is left; the journal beside the record still holds the change.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"sync_journal", "sync_record"}));
  EXPECT_NE(slurp(dir.path() / kSyncJournal).find("c.xml"), std::string::npos);

  // The change that could not be written is still owed: the next save writes it.
  env.heal();
  records.save_soon(std::chrono::milliseconds(0));
  EXPECT_EQ(read_sync_records(file).size(), 3u);
}

TEST(StateFileFaults, ALocalFilesEntryThatCouldNotBeSavedGoesWithTheNextSave) {
  test::TempDir dir;
  const fs::path file = dir.path() / kLocalFiles;
  FaultEnv env;
  std::vector<PathSegments> list;
  LocalFilesLog log(list, [&](const std::vector<PathSegments>& l) { write_local_files(file, l, env); });
  log.append({"Site A", "a.xml"});
  const std::string saved = slurp(file);

  env.fail(Op::Sync, std::errc::io_error);
  EXPECT_THROW(log.append({"Site A", "b.xml"}), std::system_error);
  EXPECT_EQ(slurp(file), saved);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"local_files"});

  log.append({"Site A", "c.xml"});
  const auto on_disk = read_local_files(file);
  EXPECT_EQ(on_disk, (std::vector<PathSegments>{{"Site A", "a.xml"}, {"Site A", "b.xml"}, {"Site A", "c.xml"}}));
}

// ------------------------------------------------------------------- backup copies

class BackupFaults : public ::testing::Test {
 protected:
  test::LogCapture log;
  test::TempDir dir;
  fs::path project_dir = dir.path() / "data" / "Site A";
  fs::path root = dir.path() / "backup";
  fs::path file = project_dir / "Trench" / "surface.xml";
  // Larger than one copy buffer, so that a fault can fall between two writes.
  std::string content = std::string(3 << 20, 's') + "end";
};

TEST_F(BackupFaults, AFailedCopyLeavesNoPartialCopyAndTheFileUntouched) {
  const std::vector<ReplaceFault> cases = {
      {"disk full after 1.5 MiB", [](FaultEnv& e) { e.fail_after_bytes(3 << 19); }, std::errc::no_space_on_device},
      // The index is written first (its flush and rename come first), then the copy.
      {"the index cannot be written", [](FaultEnv& e) { e.fail(Op::Sync, std::errc::io_error); }, std::errc::io_error},
      {"flush of the copy fails", [](FaultEnv& e) { e.fail(Op::Sync, std::errc::io_error, 2); }, std::errc::io_error},
      {"rename to the kept name fails", [](FaultEnv& e) { e.fail(Op::Rename, std::errc::io_error, 2); },
       std::errc::io_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(file, content);
    FaultEnv env;
    c.arm(env);
    BackupArea area(root, {}, env);
    EXPECT_FALSE(area.keep(file, "Site A", project_dir, BackupArea::How::Copy));
    EXPECT_EQ(slurp(file), content);
    for (const auto& e : entries(root))
      EXPECT_TRUE(fs::is_directory(root / e) || e == kBackupIndexName) << "left behind: " << e;
    EXPECT_TRUE(BackupArea(root).copies().empty());
    const auto lines = log.messages();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("backup: " + file.string() + " could not be kept: ", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find(std::make_error_code(c.expected).message()), std::string::npos) << lines.back();
  }
}

TEST_F(BackupFaults, ACopyAfterTheDiskHasRoomAgainIsWhole) {
  spit(file, content);
  FaultEnv env;
  BackupArea area(root, {}, env);
  env.fail_after_bytes(100);
  ASSERT_FALSE(area.keep(file, "Site A", project_dir, BackupArea::How::Copy));
  env.heal();
  const auto kept = area.keep(file, "Site A", project_dir, BackupArea::How::Copy);
  ASSERT_TRUE(kept);
  EXPECT_EQ(slurp(*kept), content);
  EXPECT_EQ(fs::last_write_time(*kept), fs::last_write_time(file));
}

TEST_F(BackupFaults, AMoveAcrossFileSystemsThatFailsKeepsTheOriginalFolder) {
  // A rename that cannot cross to the backup's file system falls back to a copy; when that
  // copy fails too, the folder stays where it was and no half copy is left in the area.
  spit(project_dir / "Old" / "a.txt", content);
  spit(project_dir / "Old" / "b.txt", "b");
  FaultEnv env;
  env.fail(Op::Rename, std::errc::cross_device_link, 2);  // the first rename is the index's
  env.fail_after_bytes(1000);
  BackupArea area(root, {}, env);
  EXPECT_FALSE(area.keep(project_dir / "Old", "Site A", project_dir, BackupArea::How::Move));
  EXPECT_EQ(slurp(project_dir / "Old" / "a.txt"), content);
  EXPECT_EQ(slurp(project_dir / "Old" / "b.txt"), "b");
  for (const auto& e : entries(root))
    EXPECT_TRUE(fs::is_directory(root / e) || e == kBackupIndexName) << "left behind: " << e;
  EXPECT_TRUE(BackupArea(root).copies().empty());
}

}  // namespace
}  // namespace zarvo
