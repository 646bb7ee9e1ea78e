// File times, whole-file replacement, read-only entries, the single-instance lock, the
// protected password and the serial number, through the platform interfaces only: the same
// cases hold on Linux and on Windows, with the differences the interfaces allow.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/instance_lock.h"
#include "platform/names.h"
#include "platform/replace_file.h"
#include "platform/secret.h"
#include "platform/serial.h"
#include "platform/temp_name.h"
#include "support/files.h"

#ifndef _WIN32
#include <unistd.h>
#else
#include <windows.h>
#endif

namespace zarvo {
namespace {

namespace fs = std::filesystem;

// Most tests here work on a folder of their own: they change files as another program would, call
// a platform function, then read the outcome back from disk. TempDir is declared ahead of the
// streams and locks that use its folder, so C++ destroys it after them and no open handle is left
// when the folder goes. Tests may leave entries write-protected, as the destructor gives the
// rights back first. Checks that need a refusal by the system ask rights_are_enforced, and
// leftovers shows whether a replacement cleaned up after itself.
class TempDir {
 public:
  TempDir() {
    // The random number keeps the folders of tests and of parallel runs apart.
    path_ = fs::temp_directory_path() /
            ("zarvo-files-" + std::to_string(std::random_device{}()));
    fs::create_directories(path_);
  }
  // The error_code overloads keep a refused permission change or removal from throwing out of the
  // destructor, which would end the whole test run.
  ~TempDir() {
    std::error_code ec;
    // The iterator gives a folder before it goes down into it, so a protected folder has its
    // rights back before its entries are visited. Without this step remove_all would fail on
    // read-only files on Windows and in write-protected folders on Linux.
    for (const auto& e : fs::recursive_directory_iterator(path_, ec))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Running as root on Linux, a missing write permission stops nobody.
bool rights_are_enforced() {
#ifdef _WIN32
  // Taking away the write permissions sets the read-only attribute on Windows, and that stops an
  // administrator too.
  return true;
#else
  return ::geteuid() != 0;
#endif
}

// Looks at the entries of dir itself, not at those of its subfolders. A name counts when the
// agent's own pattern knows it or when it has ".tmp" anywhere in it.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (is_agent_temp_name(e.path().filename().string()) || e.path().filename().string().find(".tmp") != std::string::npos)
      out.push_back(e.path().filename().string());
  return out;
}

// --------------------------------------------------------------------------- case folding

TEST(FoldsCaseTest, SaysWhatTheFolderDoesWithLetterCaseAndCanBeForced) {
  TempDir dir;
  {
    // The stream is a temporary object, closed at the end of the statement, so the file is
    // complete before the folder is asked about.
    std::ofstream(dir.path() / "case.txt") << "x";
  }
  // The answer is the file system's own: "CASE.TXT" names that file exactly where case folds.
  EXPECT_EQ(folds_case(dir.path()), fs::exists(dir.path() / "CASE.TXT"));
#ifdef _WIN32
  // The comparison above would also hold if both sides were false, so folding is required outright
  // here.
  EXPECT_TRUE(folds_case(dir.path()));
#endif
  // A folder not made yet is answered for the folder above it.
  EXPECT_EQ(folds_case(dir.path() / "not" / "yet"), folds_case(dir.path()));
  // One of the two forced answers contradicts the real file system, so passing both shows that the
  // forced value wins over the detected one.
  force_folds_case(true);
  EXPECT_TRUE(folds_case(dir.path()));
  force_folds_case(false);
  EXPECT_FALSE(folds_case(dir.path()));
  // The forced value belongs to the process, not to a folder. Without this reset, later tests in
  // the same run would get it too.
  force_folds_case(std::nullopt);
  EXPECT_EQ(folds_case(dir.path()), fs::exists(dir.path() / "CASE.TXT"));
}

// --------------------------------------------------------------------------- file times

TEST(FileTimesTest, SetTimesReadBackInWholeSeconds) {
  TempDir dir;
  // The name holds a space and a two-byte UTF-8 letter, so the time functions are also tried on a
  // path that is not plain ASCII.
  const fs::path file = dir.path() / "plan \xC3\xA4.xml";
  test::spit(file, "x");
  const fs::path folder = dir.path() / "folder";
  fs::create_directories(folder);
  // 2001-09-09, 2024-02-29 12:00:01, 2038-01-19 03:14:08 (past 32-bit time), 2100-01-01
  for (const std::int64_t t : {1000000000LL, 1709208001LL, 2147483648LL, 4102444800LL}) {
    // A folder goes through the same calls because opening one on Windows takes a flag that a file
    // does not need.
    for (const fs::path& p : {file, folder}) {
      set_file_times(p, t);
      EXPECT_EQ(modification_seconds(p), t) << p << " at " << t;
    }
  }
}

TEST(FileTimesTest, AMissingFileIsAFilesystemError) {
  TempDir dir;
  const fs::path missing = dir.path() / "missing.txt";
  EXPECT_THROW(modification_seconds(missing), fs::filesystem_error);
  EXPECT_THROW(set_file_times(missing, 1000000000), fs::filesystem_error);
  // EXPECT_THROW sees only the type of the exception, so the call is made again to look at its
  // code. Comparing with std::errc matches the error numbers of both systems.
  try {
    modification_seconds(missing);
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << e.what();
  }
}

TEST(FileTimesTest, LocalReadingsRoundTrip) {
  // The check holds in whatever time zone the machine has. The list has a time in February and one
  // in July 2024, so a zone with daylight saving is tried on both sides of the change, and 0 still
  // reads as 1969 west of Greenwich.
  for (const std::int64_t t : {0LL, 1000000000LL, 1709208001LL, 1719835200LL, 4102444800LL}) {
    EXPECT_EQ(from_local_time(to_local_time(t)), t) << t;
  }
}

// --------------------------------------------------------------------------- replace_file

// A path made from UTF-8 text names the file that text names: the one made from the same
// name as char8_t text, whose conversion never depends on the C runtime. Back to text it gives
// the same bytes.
TEST(TextPathTest, UTF8TextNamesTheSameFile) {
  TempDir dir;
  // The names need UTF-8 sequences of two, three and four bytes; the last of these becomes a
  // surrogate pair in UTF-16. The decomposed name is a letter followed by a combining mark, which
  // must not be merged into one character.
  const struct {
    const char* what;
    std::u8string name;
  } cases[] = {
      {"two-byte letter", u8"Plan S\u00fcd.xml"},
      {"three-byte letters", u8"\u6e2c\u91cf \u20ac.xml"},
      {"beyond U+FFFF", u8"Ma\u00dfe \U0001F4D0.xml"},
      {"decomposed", u8"Pla\u0308ne.xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path made = dir.path() / c.name;
    std::ofstream(made, std::ios::binary) << "x";
    // Copies the bytes one by one, so both paths start from the same UTF-8 and differ only in the
    // constructor that converts them.
    const std::string text(c.name.begin(), c.name.end());
    const fs::path from_text = dir.path() / text;
    EXPECT_TRUE(fs::exists(from_text));
    // On Windows native() is UTF-16, so this compares the converted names themselves, which is
    // stricter than finding the file.
    EXPECT_EQ(from_text.native(), made.native());
    EXPECT_EQ(from_text.filename().string(), text);
    std::error_code ec;
    // With each file removed, the empty folder at the end also shows that no file was made under a
    // wrongly converted name.
    fs::remove(made, ec);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Another program may move a file aside, put a new one in its place and delete the old one
// while the file is read (as an editor saves); the reader keeps the bytes it opened.
TEST(OpenForReadingTest, TheFileCanBeMovedAsideReplacedAndDeletedWhileItIsRead) {
  TempDir dir;
  const fs::path file = dir.path() / "plan.xml";
  const fs::path old = dir.path() / "plan.xml.old";
  const fs::path next = dir.path() / "plan.xml.new";
  std::ofstream(file, std::ios::binary) << "first";
  std::ofstream(next, std::ios::binary) << "second";
  auto in = open_for_reading(file);
  ASSERT_TRUE(*in);
  std::error_code ec;
  // On Windows this rename works only if the reader opened the file with its deletion shared;
  // otherwise it ends in a sharing violation.
  fs::rename(file, old, ec);
  EXPECT_FALSE(ec) << "moved aside: " << ec.message();
  fs::rename(next, file, ec);
  EXPECT_FALSE(ec) << "new one in place: " << ec.message();
  EXPECT_TRUE(fs::remove(old, ec)) << "old one deleted: " << ec.message();
  // The path holds "second" by now, so "first" can only come from what was opened before the
  // moves.
  std::string got;
  std::getline(*in, got);
  EXPECT_EQ(got, "first");
  // The stream is closed before the next check, because Windows may keep the name of a deleted
  // file until its last handle is closed.
  in.reset();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(*open_for_reading(old)) << "a missing file gives a failed stream";
}

TEST(ReplaceFileTest, ReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.path() / "local_files";
  // The empty content follows a longer one, so old bytes left behind would show. The last one is
  // 200006 bytes long and ends in a line break, a NUL and "end"; the length 6 is given because the
  // constructor would otherwise stop at the NUL. A write in text mode would change the line break.
  for (const std::string& content : {std::string("first"), std::string(), std::string(200000, 'z') + std::string("\r\n\0end", 6)}) {
    replace_file(target, content);
    EXPECT_EQ(read_file(target), content);
  }
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(ReplaceFileTest, ARefusedTargetStaysAsItWas) {
  TempDir dir;
  const fs::path target = dir.path() / "config.txt";
  replace_file(target, "old");
  // The folder stays writable, so on Linux a plain rename over the file would succeed. The refusal
  // has to come from replace_file respecting the file's own permission.
  fs::permissions(target, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  if (rights_are_enforced()) {
    try {
      replace_file(target, "new");
      FAIL() << "a read-only file was replaced";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::permission_denied) << e.what();
      // The message must name the target the caller asked for, not just a temporary file.
      EXPECT_NE(std::string(e.what()).find("config.txt"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(target), "old");
  }

  // The folder must not be made on the way: a missing one is an error here, unlike with
  // InstanceLock, which makes it.
  const fs::path in_missing_folder = dir.path() / "no-folder" / "x";
  try {
    replace_file(in_missing_folder, "new");
    FAIL() << "wrote into a missing folder";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << e.what();
  }
  EXPECT_FALSE(fs::exists(in_missing_folder));
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// What a replace finds at its target besides what the decision saw there.
enum class Meanwhile { Nothing, RewrittenInPlace, SavedByRename, Deleted, Created };

TEST(PlaceFileTest, KeepsWhateverItReplacesAndTellsWhetherItWasTheFileSeen) {
  struct Case {
    const char* about;
    // Whether the target existed when the decision was made. If not, place_file gets an empty
    // stamp, meaning the place was free.
    bool file_seen;
    Meanwhile meanwhile;
    const char* displaced;  // what must come out of the target; nullptr: nothing
    // True when the file that came out is not the one the stamp describes. It stays false for a
    // deleted file, since nothing came out.
    bool changed;
  };
  const Case cases[] = {
      {"the file seen is replaced and comes out", true, Meanwhile::Nothing, "v1 plan", false},
      {"an edit saved in place, same size", true, Meanwhile::RewrittenInPlace, "v3 plan", true},
      {"an edit saved by renaming a new file over it, same size and time", true, Meanwhile::SavedByRename, "v3 plan", true},
      {"a file deleted meanwhile just gets the new one", true, Meanwhile::Deleted, nullptr, false},
      {"a new place stays a new place", false, Meanwhile::Nothing, nullptr, false},
      {"a file made meanwhile in a new place comes out", false, Meanwhile::Created, "v3 plan", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.about);
    TempDir dir;
    const fs::path target = dir.path() / "plan.xml";
    // Both temporary names lie in the target's folder, so the moves stay within one volume and can
    // be renames.
    const fs::path fresh = dir.path() / agent_temp_name();
    const fs::path displaced = dir.path() / agent_temp_name();
    test::spit(fresh, "cloud version");
    std::optional<FileStamp> seen;
    if (c.file_seen) {
      test::spit(target, "v1 plan");
      // The old fixed time makes a rewrite in place visible: "v1 plan" and "v3 plan" are both 7
      // bytes long, but the rewritten file carries the current time.
      set_file_times(target, 1700000000);
      seen = file_stamp(target);
      ASSERT_TRUE(seen);
    }
    // This runs after the stamp was taken and before place_file, so it stands for the gap in which
    // another program can act.
    switch (c.meanwhile) {
      case Meanwhile::Nothing: break;
      case Meanwhile::RewrittenInPlace:  // same file, same size: only its time tells
        test::spit(target, "v3 plan");
        break;
      case Meanwhile::Created:
        test::spit(target, "v3 plan");
        break;
      case Meanwhile::SavedByRename: {
        const fs::path saved = dir.path() / "plan.xml~";
        test::spit(saved, "v3 plan");
        // Size and time now equal those of the file seen, so the stamp must also tell one file
        // from another to report the change.
        set_file_times(saved, 1700000000);
        fs::rename(saved, target);
        break;
      }
      case Meanwhile::Deleted: fs::remove(target); break;
    }
    const Placement p = place_file(fresh, target, seen, displaced);
    EXPECT_TRUE(p.placed);
    EXPECT_EQ(test::slurp(target), "cloud version");
    // The new file was moved into place, not copied, so nothing is left under its temporary name.
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(p.changed, c.changed);
    if (c.displaced) {
      ASSERT_TRUE(p.displaced);
      // The replaced content is looked for at the path that place_file returns, so an edit made
      // meanwhile can still be recovered from there.
      EXPECT_EQ(test::slurp(*p.displaced), c.displaced);
    } else {
      EXPECT_FALSE(p.displaced);
    }
  }
}

TEST(PlaceFileTest, AStampTellsVersionsApart) {
  TempDir dir;
  const fs::path f = dir.path() / "a.csv";
  EXPECT_FALSE(file_stamp(f)) << "no file, no stamp";
  test::spit(f, "12345");
  set_file_times(f, 1700000000);
  const auto first = file_stamp(f);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 5u);
  // The conversion to 64 bits comes before the multiplication. The product is 1.7e18, which fits
  // there but would overflow a 32-bit int.
  EXPECT_EQ(first->mtime_ns, std::int64_t{1700000000} * 1000000000);
  EXPECT_TRUE(same_file_version(*first, *file_stamp(f)));
  set_file_times(f, 1700000001);
  EXPECT_FALSE(same_file_version(*first, *file_stamp(f))) << "another time";
  // The time is set back to the first value, so the size, 4 instead of 5, is what tells the
  // versions apart.
  test::spit(f, "1234");
  set_file_times(f, 1700000000);
  EXPECT_FALSE(same_file_version(*first, *file_stamp(f))) << "another size";
}

#ifdef _WIN32
TEST(PlaceFileTest, AFileHeldOpenByAnotherProgramIsLeftForALaterPass) {
  TempDir dir;
  const fs::path target = dir.path() / "plan.xml";
  const fs::path fresh = dir.path() / agent_temp_name();
  test::spit(target, "v1 plan");
  test::spit(fresh, "cloud version");
  // The stamp matches the target, so the open handle is the only reason left for the placement to
  // fail.
  const auto seen = file_stamp(target);
  // An editor that holds the file without sharing its deletion.
  HANDLE h = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const Placement p = place_file(fresh, target, seen, dir.path() / agent_temp_name());
  ::CloseHandle(h);
  // A busy file is reported through placed, not by an exception, and both files keep their
  // content, so the same placement can be tried again.
  EXPECT_FALSE(p.placed);
  EXPECT_FALSE(p.displaced);
  EXPECT_EQ(test::slurp(target), "v1 plan");
  EXPECT_EQ(test::slurp(fresh), "cloud version");
}
#endif

TEST(ReadOnlyTest, ClearingTheReadOnlyStateLetsADeletionThrough) {
  if (!rights_are_enforced()) GTEST_SKIP() << "rights are not enforced for this user";
  TempDir dir;
  const fs::path file = dir.path() / "sub" / "locked.txt";
  test::spit(file, "x");
  fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
#ifndef _WIN32
  // On Linux the folder's write permission is what a removal needs.
  fs::permissions(file.parent_path(), fs::perms::owner_write, fs::perm_options::remove);
#endif
  std::error_code ec;
  // Makes sure the protection works before it is cleared; otherwise the removal below would prove
  // nothing.
  EXPECT_FALSE(fs::remove(file, ec));
  EXPECT_TRUE(is_access_denied(ec)) << ec.message();
  // The result is true on failure, as with an error_code. On Linux the call gets the file's path
  // but has to give the write permission back to the folder above it.
  EXPECT_FALSE(clear_readonly(file)) << "clear_readonly failed";
  EXPECT_TRUE(fs::remove(file, ec)) << ec.message();
  EXPECT_FALSE(fs::exists(file));
}

TEST(ReadOnlyTest, OtherFailuresAreNotAccessDenied) {
  // These failures have nothing to do with rights, so clearing a read-only state would not help
  // against them.
  for (const auto e : {std::errc::no_such_file_or_directory, std::errc::file_exists, std::errc::directory_not_empty})
    EXPECT_FALSE(is_access_denied(std::make_error_code(e))) << std::make_error_code(e).message();
  EXPECT_TRUE(is_access_denied(std::make_error_code(std::errc::permission_denied)));
}

// --------------------------------------------------------------------------- instance lock

TEST(InstanceLockTest, OneHolderPerLockAndFreeAgainAfterIt) {
  TempDir dir;
  // The folder "run" does not exist yet, so acquire has to make it.
  const fs::path path = dir.path() / "run" / "zarvo-infrakit.lock";
  {
    InstanceLock first;
    ASSERT_EQ(first.acquire(path), InstanceLock::Outcome::Acquired) << first.error();
    EXPECT_TRUE(first.held());
    EXPECT_TRUE(fs::exists(path));

    // The second holder is in the same process and must still be refused. A lock owned by the
    // process, such as that of fcntl, would be granted here.
    InstanceLock second;
    EXPECT_EQ(second.acquire(path), InstanceLock::Outcome::HeldByOther);
    EXPECT_FALSE(second.held());
#ifdef _WIN32
    // File names do not differ by case on Windows: the same lock.
    std::string upper = path.string();
    // toupper is undefined for negative values, and a char above 127 can be negative, hence the
    // cast to unsigned char.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    InstanceLock by_other_case;
    EXPECT_EQ(by_other_case.acquire(upper), InstanceLock::Outcome::HeldByOther);
#endif
    InstanceLock elsewhere;
    EXPECT_EQ(elsewhere.acquire(dir.path() / "other.lock"), InstanceLock::Outcome::Acquired) << elsewhere.error();
  }
  // The locks of the block were released by their destructors alone. Whether the lock file is
  // still on disk must not matter.
  InstanceLock after;
  EXPECT_EQ(after.acquire(path), InstanceLock::Outcome::Acquired) << after.error();
}

TEST(InstanceLockTest, AnUnusablePathFailsWithItsName) {
  TempDir dir;
  const fs::path file = dir.path() / "plain-file";
  test::spit(file, "x");
  InstanceLock lock;
  // A path below a plain file cannot be made by any user, so this fails for root too, where a
  // missing permission would not.
  EXPECT_EQ(lock.acquire(file / "below-a-file.lock"), InstanceLock::Outcome::Failed);
  EXPECT_FALSE(lock.held());
  EXPECT_NE(lock.error().find("below-a-file.lock"), std::string::npos) << lock.error();
}

// The data root is locked as a folder: nothing is written into it, so a write-protected one
// locks too; every spelling of its path is one lock, another folder is another.
TEST(InstanceLockTest, AFolderLocksWithoutBeingWritten) {
  TempDir dir;
  const fs::path root = dir.path() / "data-root";
  fs::create_directories(root);
  // Kept so that the write permission can be given back after the locks were tried on the
  // protected folder.
  const auto writable = fs::status(root).permissions();
  fs::permissions(root, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  {
    InstanceLock first;
    ASSERT_EQ(first.acquire_folder(root), InstanceLock::Outcome::Acquired) << first.error();
    EXPECT_TRUE(first.held());
    EXPECT_TRUE(fs::is_empty(root));

    InstanceLock again, by_other_spelling;
    EXPECT_EQ(again.acquire_folder(root), InstanceLock::Outcome::HeldByOther);
    EXPECT_FALSE(again.held());
    // The path leaves the folder and enters it again, so it differs as text but leads to the same
    // place. Comparing the given strings would miss that.
    EXPECT_EQ(by_other_spelling.acquire_folder(dir.path() / "data-root" / "." / ".." / "data-root"),
              InstanceLock::Outcome::HeldByOther);
#ifdef _WIN32
    std::string upper = root.string();
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    InstanceLock by_other_case;
    EXPECT_EQ(by_other_case.acquire_folder(upper), InstanceLock::Outcome::HeldByOther);
#endif
    // The lock file of a folder is a lock of its own.
    InstanceLock file_in_another;
    EXPECT_EQ(file_in_another.acquire(dir.path() / ".zarvo-infrakit.lock"), InstanceLock::Outcome::Acquired)
        << file_in_another.error();
    InstanceLock other_folder;
    // Two locks are held at this point, one on a folder inside this one and one on a file in it.
    // Neither may count as a lock on this folder.
    EXPECT_EQ(other_folder.acquire_folder(dir.path()), InstanceLock::Outcome::Acquired) << other_folder.error();
  }
  InstanceLock after;
  EXPECT_EQ(after.acquire_folder(root), InstanceLock::Outcome::Acquired) << after.error();
  fs::permissions(root, writable);

  // A missing folder is made; a file is no folder to lock.
  InstanceLock made;
  EXPECT_EQ(made.acquire_folder(dir.path() / "new" / "root"), InstanceLock::Outcome::Acquired) << made.error();
  EXPECT_TRUE(fs::is_directory(dir.path() / "new" / "root"));
  test::spit(dir.path() / "plain-file", "x");
  InstanceLock on_file;
  // The outcome must be Failed, not HeldByOther, which would wrongly tell the caller that another
  // instance is running.
  EXPECT_EQ(on_file.acquire_folder(dir.path() / "plain-file"), InstanceLock::Outcome::Failed);
  EXPECT_NE(on_file.error().find("plain-file"), std::string::npos) << on_file.error();
}

// --------------------------------------------------------------------------- protected password

class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    // The key file goes to a folder of the test, never to the user's own configuration.
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied at once, because the setenv below may make the pointer from getenv invalid.
    if (old) saved_ = old;
    // Tells a variable that was not set from one set to an empty text; saved_ is empty in both
    // cases.
    had_ = old != nullptr;
    ::setenv("XDG_CONFIG_HOME", dir_.path().string().c_str(), 1);
#endif
  }
  void TearDown() override {
#ifndef _WIN32
    // TearDown also runs after a failed assertion, so later tests find the environment as it was,
    // with an unset variable unset again.
    if (had_)
      ::setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
#endif
  }
  // GoogleTest makes a new fixture for each test, so each one starts with an empty configuration
  // folder.
  TempDir dir_;
  std::string saved_;
  bool had_ = false;
};

#ifdef _WIN32
// The start of the fields protect_secret makes on this system. The tests below require it and also
// build damaged fields from it.
constexpr std::string_view kOwnPrefix = "dpapi1:";
#else
constexpr std::string_view kOwnPrefix = "enc1:";
#endif

TEST_F(SecretTest, RoundTripInASafeField) {
  // The list has the empty password, one with a semicolon and a line break, which must not show up
  // in the field, letters beyond ASCII, and one of 500 characters.
  const std::string plains[] = {"hunter2", "", "with;semicolon\nand line", "\xC3\xA4\xC3\xB6\xC3\xBC\xE2\x82\xAC",
                                std::string(500, 'p')};
  for (const std::string& plain : plains) {
    const std::string field = protect_secret(plain);
    EXPECT_TRUE(field.starts_with(kOwnPrefix)) << field;
    EXPECT_TRUE(is_protected_secret(field));
    EXPECT_EQ(field.find_first_of(";\r\n"), std::string::npos) << field;
    // An empty text is found at position 0 of every string, so the search would fail for the empty
    // password.
    if (!plain.empty()) {
      EXPECT_EQ(field.find(plain), std::string::npos) << "the plain text shows in " << field;
    }
    EXPECT_EQ(unprotect_secret(field), plain);
  }
  // Every protection is fresh: the same password gives another field.
  EXPECT_NE(protect_secret("same"), protect_secret("same"));
}

TEST_F(SecretTest, DamagedFieldsAreClearErrors) {
  const std::string good = protect_secret("hunter2");
  std::string flipped = good;
  // The replacement differs from the old character in either case: 'A' becomes 'B' and everything
  // else becomes 'A'.
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  const std::string prefix(kOwnPrefix);
  // In turn: nothing after the prefix, text that is not Base64, well-formed Base64 that is too
  // short, a field without its last 8 characters, and one with a changed character. Each must be
  // refused rather than opened as some other password.
  for (const std::string& bad : {prefix, prefix + "!!!not base64!!!", prefix + "QUJD", good.substr(0, good.size() - 8), flipped}) {
    try {
      const std::string plain = unprotect_secret(bad);
      // ADD_FAILURE lets the loop go on to the remaining fields, where FAIL would leave the test.
      ADD_FAILURE() << "opened a damaged field " << bad;
    } catch (const SecretError& e) {
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
    }
  }
  // A value without a prefix is an error too and is not handed back as if it were the password.
  EXPECT_THROW(unprotect_secret("hunter2"), SecretError);
  EXPECT_FALSE(is_protected_secret("hunter2"));
}

#ifdef _WIN32
// A field made by the Linux layer is still a protected value (never sent as the password),
// and opening it says why it cannot be.
TEST_F(SecretTest, ALinuxFieldIsProtectedButNotReadableHere) {
  const std::string field = "enc1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // Recognising a protected field must not depend on being able to open it.
  EXPECT_TRUE(is_protected_secret(field));
  try {
    unprotect_secret(field);
    FAIL() << "opened an enc1: field";
  } catch (const SecretError& e) {
    EXPECT_NE(std::string(e.what()).find("another system"), std::string::npos) << e.what();
  }
}
#endif

// --------------------------------------------------------------------------- serial number

TEST(SerialTest, TheOverrideWinsTrimmed) {
  SerialSources s;
  s.override_value = "  PC-4711\t";
  // Neither path exists, so on Linux no file could supply a serial number in place of the
  // override.
  s.product_serial = "/nonexistent/product_serial";
  s.machine_id = "/nonexistent/machine-id";
  const SerialNumber n = get_serial_number(s);
  ASSERT_TRUE(n.value);
  EXPECT_EQ(*n.value, "PC-4711");
  EXPECT_EQ(n.source, "ZARVO_SERIAL");
}

#ifdef _WIN32
TEST(SerialTest, TheSystemGivesASerialAndSaysWhere) {
  const SerialNumber n = get_serial_number(SerialSources{});
  ASSERT_TRUE(n.value) << n.error;
  EXPECT_FALSE(n.value->empty());
  // Which of the two answers depends on the machine, so either one passes.
  EXPECT_TRUE(n.source.starts_with("WMI") || n.source.starts_with("registry")) << n.source;
}
#else
TEST(SerialTest, BlankAndMissingSourcesPassToTheNext) {
  TempDir dir;
  // Only white space, which must count as no serial number, just like a missing file.
  test::spit(dir.path() / "blank", " \n");
  test::spit(dir.path() / "id", "abc123\n");
  SerialSources s;
  s.product_serial = dir.path() / "blank";
  s.machine_id = dir.path() / "id";
  SerialNumber n = get_serial_number(s);
  ASSERT_TRUE(n.value);
  EXPECT_EQ(*n.value, "abc123");
  // The source is the full path of the file that gave the value, and the line break at its end is
  // not part of the value.
  EXPECT_EQ(n.source, (dir.path() / "id").string());

  s.machine_id = dir.path() / "missing";
  n = get_serial_number(s);
  EXPECT_FALSE(n.value);
  // With no value left, the error must name both files tried, the blank one as well as the missing
  // one.
  EXPECT_NE(n.error.find("blank"), std::string::npos) << n.error;
  EXPECT_NE(n.error.find("missing"), std::string::npos) << n.error;
}
#endif

}  // namespace
}  // namespace zarvo
