// Whole iterations with the record of the last sync: a failed update download never lets the
// upload put the older PC copy over the newer cloud one; both sides changed is a conflict the
// cloud copy wins after the PC's copy was kept; names the file system cannot take, links and
// namesakes are passed over with a WARNING and stop nothing.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>
#include <functional>
#include <thread>

#include "download_phase/cloud_fixture.h"
#include "platform/temp_name.h"
#include "rules/time_rule.h"
#include "sync/state_files.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

class WithRecord : public test::CloudToPc {
 protected:
  std::size_t count(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& l : log.lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::size_t uploads() { return journal_count("POST /v1/document/async-upload") + journal_count("POST /v1/image/async-upload"); }
  std::string cloud_bytes(const std::string& below, const std::string& name) {
    const auto d = srv.document_by_path(site, below.empty() ? test::kDevicePath : test::kDevicePath + "/" + below, name);
    return d ? d->bytes : "(none)";
  }
};

#ifndef _WIN32
// Limits the size of every file this process writes for its lifetime, as a full disk would
// stop a write: the write fails, the process goes on.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

std::uintmax_t largest_file_below(const fs::path& dir) {
  std::uintmax_t most = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) most = std::max(most, it->file_size(ec));
  return most;
}

// The largest file directly in `dir` (the state files of the working folder).
std::uintmax_t largest_file_in(const fs::path& dir) {
  std::uintmax_t most = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) most = std::max(most, it->file_size(ec));
  return most;
}
#endif

TEST_F(WithRecord, AFailedUpdateDownloadNeverUploadsTheOlderCopy) {
  struct Case {
    const char* what;
    std::function<void()> fault;
  };
  const std::string v2(3 << 20, 'n');  // the revision: 3 MiB
#ifndef _WIN32
  std::unique_ptr<FileSizeLimit> full_disk;
#endif
  const std::vector<Case> cases = {
      {"the storage answers 503", [&] { srv.add_fault(fake::Fault::answer("GET storage", 503, "busy").repeat(-1)); }},
      {"the connection is reset", [&] { srv.add_fault(fake::Fault::close("GET storage").repeat(-1)); }},
#ifndef _WIN32
      // A file size limit of the process stands in for a full disk (Windows has none).
      {"the disk is full",
       [&] {
         // Room for the log and the state files, not for the revision.
         const std::uintmax_t room =
             std::max(largest_file_in(agent.settings.workdir), largest_file_below(log.dir())) + (1 << 20);
         full_disk = std::make_unique<FileSizeLimit>(room);
       }},
#endif
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string below = "Plans" + std::to_string(n++);
    const std::string v1 = "plan, revision 1\n";
    const std::string uuid = add_doc(below, "plan.xml", v1, "2024-05-03T08:15:30Z");
    iterate();
    ASSERT_EQ(slurp(local / below / "plan.xml"), v1);

    srv.update_document(uuid, v2);  // now, in the office
    c.fault();
    srv.clear_journal();
    new_lines();
    iterate();
#ifndef _WIN32
    full_disk.reset();
#endif

    EXPECT_TRUE(slurp(local / below / "plan.xml") == v1) << "the old file stays whole";
    EXPECT_TRUE(cloud_bytes(below, "plan.xml") == v2) << "the newer cloud copy stays";
    EXPECT_EQ(uploads(), 0u);
    bool failed = false;
    for (const auto& l : new_lines()) failed = failed || l.find("while downloading") != std::string::npos;
    EXPECT_TRUE(failed) << "the download did not fail";

    srv.clear_faults();
    srv.clear_journal();
    iterate();
    EXPECT_TRUE(slurp(local / below / "plan.xml") == v2);
    EXPECT_EQ(modification_seconds(local / below / "plan.xml"),
              rules::cloud_instant(srv.document(uuid)->timestamp));
    EXPECT_EQ(uploads(), 0u);
  }
}

TEST_F(WithRecord, BothSidesChangedTheCloudCopyWinsAndThePcCopyIsKept) {
  const std::string uuid = add_doc("Trench", "levels.csv", "1;210.30\n", "2024-05-03T08:15:30Z");
  iterate();
  ASSERT_EQ(slurp(local / "Trench" / "levels.csv"), "1;210.30\n");
  const std::int64_t fetched = modification_seconds(local / "Trench" / "levels.csv");
  spit(local / "Trench" / "levels.csv", "1;210.31\n");  // the operator's edit, same size, later
  set_file_times(local / "Trench" / "levels.csv", fetched + 10);
  srv.update_document(uuid, "1;210.32\n");             // and the office's
  log.notifications();
  srv.clear_journal();

  iterate();

  EXPECT_EQ(slurp(local / "Trench" / "levels.csv"), "1;210.32\n");
  EXPECT_EQ(cloud_bytes("Trench", "levels.csv"), "1;210.32\n");
  EXPECT_EQ(uploads(), 0u);
  const fs::path kept = agent.settings.workdir / "backup" / "Site A" / "Trench";
  ASSERT_EQ(test::entries_of(kept).size(), 1u);
  EXPECT_EQ(slurp(kept / test::entries_of(kept)[0]), "1;210.31\n");
  EXPECT_EQ(count("WARNING - conflict: levels.csv changed on the PC and in Infrakit since the last sync"), 1u);
  const auto notes = log.notifications();
  ASSERT_EQ(notes.size(), 1u);
  // The toast says where the PC's copy is: its path in the backup area.
  EXPECT_TRUE(notes[0].starts_with("Conflict: levels.csv was changed on the PC and in Infrakit.")) << notes[0];
  EXPECT_TRUE(notes[0].ends_with("kept in the backup folder: " + (kept / test::entries_of(kept)[0]).string()))
      << notes[0];

  // In step again: the next pass moves nothing.
  srv.clear_journal();
  iterate();
  EXPECT_EQ(journal_count("POST /v1/document/{uuid}/async-download"), 0u);
  EXPECT_EQ(uploads(), 0u);
}

// After earlier passes, a file without a record whose two sides differ in size is a conflict
// whichever side is later: the cloud copy on disk, the PC's copy in the backup area, nothing
// up over the cloud copy.
TEST_F(WithRecord, WithoutARecordAfterEarlierPassesTwoSizesAreAConflict) {
  struct Case {
    const char* what;
    bool synced_first;  // the file was synced in the first pass, and its records are then lost
  };
  const Case cases[] = {
      {"the office and the operator each made the name since the last pass", false},
      {"the record files were lost", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string below = "Aufmass" + std::to_string(n++);
    const fs::path file = local / below / "Aufmass.csv";
    const std::string foreman = "1;210.30;foreman\n2;210.31;foreman\n", operator_copy = "1;210.29\n";
    std::string uuid;
    add_doc(below, "seed.txt", "seed\n", "2024-05-03T08:00:00Z");
    if (c.synced_first) uuid = add_doc(below, "Aufmass.csv", "1;210.28\n", "2024-05-03T08:00:00Z");
    ASSERT_EQ(iterate(), PassOutcome::Completed);
    if (c.synced_first) {
      srv.update_document(uuid, foreman, "2024-05-03T09:00:00Z");
      fs::remove(state_file(kSyncRecord));
      fs::remove(state_file(kSyncRecordPrevious));
    } else {
      uuid = add_doc(below, "Aufmass.csv", foreman, "2024-05-03T09:00:00Z");
    }
    // The operator's file is the later one, and smaller.
    spit(file, operator_copy);
    set_file_times(file, rules::cloud_instant("2024-05-03T10:00:00Z"));
    const std::size_t notes_before = log.notifications().size();
    srv.clear_journal();
    new_lines();

    ASSERT_EQ(iterate(), PassOutcome::Completed);

    EXPECT_EQ(slurp(file), foreman);
    EXPECT_EQ(cloud_bytes(below, "Aufmass.csv"), foreman);
    EXPECT_EQ(uploads(), 0u);
    const fs::path kept = agent.settings.workdir / "backup" / "Site A" / below;
    ASSERT_EQ(test::entries_of(kept).size(), 1u);
    EXPECT_EQ(slurp(kept / test::entries_of(kept)[0]), operator_copy);
    std::size_t conflicts = 0, lost = 0;
    for (const auto& l : new_lines()) {
      conflicts += l.rfind("WARNING - conflict: Aufmass.csv differs on the PC and in Infrakit and has no sync record", 0) == 0;
      lost += l.rfind("WARNING - sync_record and its previous generation are missing although Site A was synced before", 0) == 0;
    }
    EXPECT_EQ(conflicts, 1u);
    EXPECT_EQ(lost, c.synced_first ? 1u : 0u);
    const auto notes = log.notifications();
    ASSERT_EQ(notes.size(), notes_before + 1) << ::testing::PrintToString(notes);
    EXPECT_NE(notes.back().find("Aufmass.csv"), std::string::npos) << notes.back();

    // In step again: the next pass moves nothing.
    srv.clear_journal();
    iterate();
    EXPECT_EQ(journal_count("POST /v1/document/{uuid}/async-download"), 0u);
    EXPECT_EQ(uploads(), 0u);
  }
}

// Without a record, one size with two times is compared by content, on a first pass too:
// equal bytes are recorded in step, other bytes are a conflict.
TEST_F(WithRecord, WithoutARecordOneSizeWithTwoTimesIsComparedByContent) {
  struct Case {
    const char* what;
    std::string pc, cloud;
  };
  const Case cases[] = {
      {"the same bytes", "level 210.30\n", "level 210.30\n"},
      {"an edit of the same length", "level 210.30\n", "level 210.35\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string below = "Same" + std::to_string(n++);
    const fs::path file = local / below / "levels.txt";
    const std::int64_t pc_time = rules::cloud_instant("2024-05-03T07:00:00Z");
    spit(file, c.pc);
    set_file_times(file, pc_time);
    add_doc(below, "levels.txt", c.cloud, "2024-05-03T08:00:00Z");
    const std::size_t notes_before = log.notifications().size();
    srv.clear_journal();
    new_lines();

    ASSERT_EQ(iterate(), PassOutcome::Completed);

    const bool same = c.pc == c.cloud;
    EXPECT_EQ(slurp(file), c.cloud);
    EXPECT_EQ(uploads(), 0u);
    EXPECT_EQ(journal_count("POST /v1/document/{uuid}/async-download"), same ? 1u : 2u)
        << "the comparison's download, and the conflict's";
    EXPECT_EQ(modification_seconds(file), same ? pc_time : rules::cloud_instant("2024-05-03T08:00:00Z"));
    const fs::path kept = agent.settings.workdir / "backup" / "Site A" / below;
    EXPECT_EQ(fs::exists(kept) ? test::entries_of(kept).size() : 0u, same ? 0u : 1u);
    if (!same) {
      EXPECT_EQ(slurp(kept / test::entries_of(kept)[0]), c.pc);
    }
    std::size_t conflicts = 0;
    for (const auto& l : new_lines()) conflicts += l.rfind("WARNING - conflict: levels.txt has other contents", 0) == 0;
    EXPECT_EQ(conflicts, same ? 0u : 1u);
    EXPECT_EQ(log.notifications().size(), notes_before + (same ? 0u : 1u));
    // Nothing of the comparison is left in the working folder.
    for (const auto& e : test::entries_of(agent.settings.workdir))
      EXPECT_FALSE(is_agent_temp_name(e)) << e;

    // Recorded in step: the next pass moves nothing and compares nothing.
    srv.clear_journal();
    new_lines();
    iterate();
    EXPECT_EQ(journal_count("POST /v1/document/{uuid}/async-download"), 0u);
    EXPECT_EQ(uploads(), 0u);
  }
}

// A damaged sync_record falls back to its previous generation: an office edit of a file the
// PC left alone comes down as an update, not as a conflict.
TEST_F(WithRecord, ADamagedRecordFileFallsBackToItsPreviousGeneration) {
  const std::string uuid = add_doc("Trench", "plan.xml", "revision 1\n", "2024-05-03T08:15:30Z");
  ASSERT_EQ(iterate(), PassOutcome::Completed);
  srv.update_document(uuid, "revision 2, from the office\n", "2024-05-03T09:00:00Z");
  spit(state_file(kSyncRecord), "[{\"project\": \"Site A\", \"pa");
  log.notifications();
  new_lines();

  ASSERT_EQ(iterate(), PassOutcome::Completed);

  EXPECT_EQ(slurp(local / "Trench" / "plan.xml"), "revision 2, from the office\n");
  EXPECT_EQ(uploads(), 0u);
  std::size_t fallbacks = 0, conflicts = 0, updates = 0;
  for (const auto& l : new_lines()) {
    fallbacks += l.find("the records of its previous generation sync_record.previous are used") != std::string::npos;
    conflicts += l.find("conflict:") != std::string::npos;
    updates += l == "INFO - plan.xml: changed in Infrakit since the last sync, it will be downloaded.";
  }
  EXPECT_EQ(fallbacks, 1u) << "once: the file is whole again after the first load";
  EXPECT_EQ(conflicts, 0u);
  EXPECT_EQ(updates, 1u);
  EXPECT_TRUE(log.notifications().empty());
}

TEST_F(WithRecord, AFileThatCannotBeKeptIsNotReplaced) {
  const std::string uuid = add_doc("Trench", "plan.xml", "revision 1\n", "2024-05-03T08:15:30Z");
  iterate();
  srv.update_document(uuid, "revision 2, longer\n");
  spit(agent.settings.workdir / "backup", "a file where the backup area should be");
  new_lines();

  download_phase();

  EXPECT_EQ(slurp(local / "Trench" / "plan.xml"), "revision 1\n");
  EXPECT_EQ(count("WARNING - download: " + (local / "Trench" / "plan.xml").string() + " could not be kept: it is not replaced"), 1u);

  // With room for the copy, the revision comes down.
  fs::remove(agent.settings.workdir / "backup");
  download_phase();
  EXPECT_EQ(slurp(local / "Trench" / "plan.xml"), "revision 2, longer\n");
  EXPECT_EQ(test::entries_of(agent.settings.workdir / "backup" / "Site A" / "Trench").size(), 1u);
}

TEST_F(WithRecord, NamesTheFileSystemCannotTakeArePassedOverEveryPassWithoutGrowingLocalFiles) {
  const std::string long_file(300, 'f');
  const std::string long_folder(300, 'd');
  add_doc("", long_file + ".txt", "too long");
  add_doc(long_folder, "inside.txt", "in a folder whose name is too long");
  add_doc("", "fine.txt", "fine");
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    new_pass();  // what the iteration does at its start
    new_lines();
    EXPECT_NO_THROW(download_phase());
    std::size_t file_warnings = 0, folder_warnings = 0;
    for (const auto& l : new_lines()) {
      file_warnings += l.rfind("WARNING - document \"" + long_file, 0) == 0 && l.find("304 bytes long") != std::string::npos;
      folder_warnings += l.rfind("WARNING - folder \"" + long_folder, 0) == 0;
    }
    EXPECT_EQ(file_warnings, 1u);
    EXPECT_EQ(folder_warnings, 1u);
    EXPECT_EQ(slurp(local / "fine.txt"), "fine");
    EXPECT_EQ(local_files.size(), 1u) << "only fine.txt was recorded as fetched";
  }
}

TEST_F(WithRecord, DownloadsNeverPassThroughASymbolicLink) {
  test::TempDir outside;
  spit(outside.path() / "a.txt", "outside");
  add_doc("Trench", "t.txt", "cloud t");
  add_doc("", "a.txt", "cloud a, newer and longer", "2031-01-01T00:00:00Z");
  fs::create_directory_symlink(outside.path(), local / "Trench");
  fs::create_symlink(outside.path() / "a.txt", local / "a.txt");

  download_phase();

  EXPECT_EQ(test::entries_of(outside.path()), std::vector<std::string>{"a.txt"}) << "nothing written through the folder link";
  EXPECT_EQ(slurp(outside.path() / "a.txt"), "outside");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(local / "a.txt")));
  EXPECT_EQ(count("WARNING - download: " + (local / "Trench").string() + " is a symbolic link"), 1u);
  EXPECT_EQ(count("WARNING - download: " + (local / "a.txt").string() + " is a symbolic link"), 1u);
}

}  // namespace
}  // namespace zarvo

namespace zarvo {
namespace {

TEST(SyncRecordFile, RoundTripDamageAndConcurrentSaves) {
  test::LogCapture log;
  test::TempDir dir;
  const fs::path file = dir.path() / "sync_record";
  rules::SyncRecord a = rules::synced_record("Site A", {"Trench", "a.txt"},
                                             rules::CloudFile{"u1", "a.txt", "2024-05-03T08:15Z", 0, 10, ""},
                                             rules::LocalFile{1714724100, 10});
  rules::SyncRecord b = rules::uploaded_record("Site A", {"S\u00fcd", "b.txt"}, rules::LocalFile{1714724200, 12},
                                               std::nullopt, 1714724300);
  {
    SyncRecords records = SyncRecords::load(file);  // no file yet: no records, no warning
    EXPECT_TRUE(records.all().empty());
    records.put(a);
    records.put(b);
    records.save();
  }
  SyncRecords back = SyncRecords::load(file);
  EXPECT_EQ(back.find("Site A", {"Trench", "a.txt"}), a);
  EXPECT_EQ(back.find("Site A", {"Su\u0308d", "b.txt"}), b) << "paths are compared after NFC";
  EXPECT_EQ(back.find("Site B", {"Trench", "a.txt"}), std::nullopt);
  back.erase("Site A", {"Trench", "a.txt"});
  back.save();
  EXPECT_EQ(SyncRecords::load(file).all(), std::vector<rules::SyncRecord>{b});

  // Many threads recording at once: the last save holds every record, and the file is whole.
  {
    SyncRecords records = SyncRecords::load(file);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&, i] {
        rules::SyncRecord r = a;
        r.path = {"T", "f" + std::to_string(i)};
        records.put(r);
        records.save_soon();
      });
    for (auto& t : threads) t.join();
    records.save();
  }
  EXPECT_EQ(SyncRecords::load(file).all().size(), 17u);

  // A damaged file without a previous generation: one WARNING, no records, and the next save
  // replaces it whole.
  for (const std::string bad : {"{not json", "[{\"project\": \"Site A\"}]", "[1]"}) {
    SCOPED_TRACE(bad);
    fs::remove(previous_generation(file));
    test::spit(file, bad);
    const std::size_t before = log.lines().size();
    SyncRecords records = SyncRecords::load(file);
    EXPECT_TRUE(records.all().empty());
    std::size_t warnings = 0;
    const auto lines = log.lines();
    for (std::size_t i = before; i < lines.size(); ++i) warnings += lines[i].rfind("WARNING - open sync_record failed", 0) == 0;
    EXPECT_EQ(warnings, 1u);
    records.put(a);
    records.save();
    EXPECT_EQ(read_sync_records(file), std::vector<rules::SyncRecord>{a});
  }
}

TEST(SyncRecordFile, ALostOrDamagedFileFallsBackToItsPreviousGeneration) {
  test::LogCapture log;
  test::TempDir dir;
  const fs::path file = dir.path() / "sync_record";
  const rules::SyncRecord a = rules::synced_record("Site A", {"Trench", "a.txt"},
                                                   rules::CloudFile{"u1", "a.txt", "2024-05-03T08:15Z", 0, 10, ""},
                                                   rules::LocalFile{1714724100, 10});
  struct Case {
    const char* what;
    std::function<void()> harm;
    const char* warning;  // the start of the one WARNING
  };
  const std::vector<Case> cases = {
      {"deleted", [&] { fs::remove(file); }, "WARNING - sync_record is missing: the records of its previous generation "
                                             "sync_record.previous are used"},
      {"cut short", [&] { test::spit(file, "[{\"project\": \"Site A\", \"pa"); }, "WARNING - "},
      {"not a list of records", [&] { test::spit(file, "[1]"); }, "WARNING - "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    fs::remove(previous_generation(file));
    {
      SyncRecords records = SyncRecords::load(file);
      records.put(a);
      records.save();
    }
    SyncRecords::load(file);  // an intact load keeps the generation
    ASSERT_EQ(read_sync_records(previous_generation(file)), std::vector<rules::SyncRecord>{a});
    c.harm();
    const std::size_t before = log.lines().size();
    EXPECT_EQ(SyncRecords::load(file).all(), std::vector<rules::SyncRecord>{a});
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines[before].rfind(c.warning, 0), 0u) << lines[before];
    EXPECT_NE(lines[before].find("previous generation sync_record.previous are used"), std::string::npos) << lines[before];
    // The file is whole again: the next load says nothing.
    EXPECT_EQ(read_sync_records(file), std::vector<rules::SyncRecord>{a});
    EXPECT_EQ(SyncRecords::load(file).all(), std::vector<rules::SyncRecord>{a});
    EXPECT_EQ(log.lines().size(), before + 1);
  }
  // Both gone: no records and no word here (the pass warns when the project was synced before).
  fs::remove(file);
  fs::remove(previous_generation(file));
  const std::size_t before = log.lines().size();
  EXPECT_TRUE(SyncRecords::load(file).all().empty());
  EXPECT_EQ(log.lines().size(), before);
}

}  // namespace
}  // namespace zarvo
