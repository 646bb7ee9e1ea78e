// The journal of the sync record: a finished transfer's change outlives a kill before the
// next whole write of the record, a whole write takes the journal in and cuts it, a line the
// kill cut short is ignored with a WARNING, and a change made while the record is written
// stays in the journal.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/fault_env.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "sync/journal.h"
#include "sync/state_files.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

rules::SyncRecord record(const std::string& name, std::int64_t size, std::int64_t mtime = 1700000000) {
  rules::SyncRecord r;
  r.project = "Site A";
  r.path = {"Trench", name};
  r.uuid = "d-" + name;
  r.timestamp = "2026-12-01T10:00:00Z";
  r.filesize = size;
  r.local_mtime = mtime;
  r.local_size = size;
  return r;
}

rules::SyncRecord uploaded(const std::string& name, std::int64_t size) {
  rules::SyncRecord r = record(name, size - 1);
  r.local_size = size;
  r.upload_pending = true;
  r.uploaded_at = 1700000100;
  return r;
}

std::string put_line(const rules::SyncRecord& r) { return journal_line_text({JournalLine::Kind::Put, r}); }
std::string erase_line(const std::string& name) {
  JournalLine l{JournalLine::Kind::Erase, {}};
  l.record.project = "Site A";
  l.record.path = {"Trench", name};
  return journal_line_text(l);
}

class Journal : public ::testing::Test {
 protected:
  test::LogCapture log;
  test::TempDir dir;
  fs::path file = dir.path() / kSyncRecord;
  fs::path journal = dir.path() / kSyncJournal;

  std::optional<rules::SyncRecord> find(const std::string& name) {
    return SyncRecords::load(file).find("Site A", {"Trench", name});
  }
  std::size_t warnings(const std::string& part) {
    const auto lines = log.lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind("WARNING - ", 0) == 0 && l.find(part) != std::string::npos;
    }));
  }
};

// The process ends (the object goes without a save) right after transfers finished: the next
// load knows them, the upload's pending mark included, and forgets what was erased.
TEST_F(Journal, FinishedChangesOutliveAnEndWithoutSave) {
  write_sync_records(file, {record("gone.csv", 5)});
  {
    SyncRecords records = SyncRecords::load(file);
    records.put(record("down.xml", 4096), /*finished=*/true);
    records.put(uploaded("up.csv", 700), /*finished=*/true);
    records.erase("Site A", {"Trench", "gone.csv"});
  }
  EXPECT_EQ(find("down.xml"), record("down.xml", 4096));
  EXPECT_EQ(find("up.csv"), uploaded("up.csv", 700));
  EXPECT_FALSE(find("gone.csv"));
  // The record file itself is still the old one: the journal carried the changes.
  EXPECT_EQ(read_sync_records(file), std::vector<rules::SyncRecord>{record("gone.csv", 5)});
}

// A whole write takes every change in and empties the journal; a load after it reads the
// same records from the file alone.
TEST_F(Journal, AWholeWriteFoldsAndCutsTheJournal) {
  {
    SyncRecords records = SyncRecords::load(file);
    records.put(record("a.xml", 10), true);
    records.put(record("a.xml", 11), true);
    records.put(record("b.xml", 20));
  }
  ASSERT_FALSE(slurp(journal).empty());
  {
    SyncRecords records = SyncRecords::load(file);  // the load replays; the save folds
    records.save();
  }
  EXPECT_EQ(slurp(journal), "");
  EXPECT_EQ(read_sync_records(file), (std::vector<rules::SyncRecord>{record("a.xml", 11), record("b.xml", 20)}));
  EXPECT_EQ(find("a.xml"), record("a.xml", 11));
}

// What the journal holds when a load finds it, and what the load makes of it.
TEST_F(Journal, ReplayOfDamagedAndCoveredJournals) {
  const std::string a = put_line(record("a.xml", 10));
  const std::string b = put_line(record("b.xml", 20));
  struct Case {
    const char* what;
    bool damaged_file;
    std::vector<rules::SyncRecord> in_file;
    std::string journal;
    std::vector<rules::SyncRecord> loaded;  // every record the load gives, in key order
    const char* warning;                    // part of the one WARNING expected, or nullptr
  } cases[] = {
      {"a kill during the append: the cut last line is ignored", false, {}, a + b.substr(0, b.size() / 2),
       {record("a.xml", 10)}, "line 2 is cut short"},
      {"a last line without its line break is cut short too", false, {}, a + b.substr(0, b.size() - 1),
       {record("a.xml", 10)}, "line 2 is cut short"},
      {"a damaged line in the middle: passed over, later lines count", false, {}, a + "{\"put\": 17}\n" + b,
       {record("a.xml", 10), record("b.xml", 20)}, "line 2 is not a change of the sync record"},
      {"a kill after the whole write, before the cut: the covered lines change nothing", false,
       {record("a.xml", 12)}, put_line(record("a.xml", 11)) + erase_line("b.xml") + put_line(record("a.xml", 12)),
       {record("a.xml", 12)}, nullptr},
      {"a damaged record file: the journal still counts", true, {}, a, {record("a.xml", 10)}, "open sync_record failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.damaged_file) {
      fs::remove(previous_generation(file));  // the fallback to it is a case of its own elsewhere
      spit(file, "[{\"project\": ");
    } else {
      write_sync_records(file, c.in_file);
    }
    spit(journal, c.journal);
    const std::size_t before = c.warning ? warnings(c.warning) : 0;
    EXPECT_EQ(SyncRecords::load(file).all(), c.loaded);
    if (c.warning) {
      EXPECT_EQ(warnings(c.warning), before + 1) << "no WARNING with \"" << c.warning << "\"";
    }
  }
}

// A line appended after a kill cut the last one starts on a line of its own: both the line
// before the cut and the new one read back, and the cut bytes are gone.
TEST_F(Journal, AnAppendAfterACutLineCutsItFirst) {
  const std::string a = put_line(record("a.xml", 10));
  spit(journal, a + put_line(record("b.xml", 20)).substr(0, 15));
  {
    SyncRecords records = SyncRecords::load(file);
    records.put(record("c.xml", 30), true);
  }
  EXPECT_EQ(slurp(journal), a + put_line(record("c.xml", 30)));
  EXPECT_TRUE(find("a.xml"));
  EXPECT_TRUE(find("c.xml"));
}

// A change made while the record is written whole (another transfer finishing) is not in the
// written file; its journal line survives the cut, also when the write that would take it in
// fails.
TEST_F(Journal, AChangeDuringTheWholeWriteStaysInTheJournal) {
  test::FaultEnv env;
  {
    SyncRecords records = SyncRecords::load(file, env);
    records.put(record("a.xml", 10), true);
    env.before(test::FaultEnv::Op::Rename, [&] {
      records.put(record("late.xml", 40), true);
      // The cut keeps the late line (one rename), the next whole write fails.
      env.fail(test::FaultEnv::Op::Rename, std::errc::io_error, 2);
    });
    EXPECT_THROW(records.save(), std::system_error);
  }
  EXPECT_EQ(read_sync_records(file), std::vector<rules::SyncRecord>{record("a.xml", 10)});
  EXPECT_EQ(slurp(journal), put_line(record("late.xml", 40)));
  EXPECT_EQ(find("a.xml"), record("a.xml", 10));
  EXPECT_EQ(find("late.xml"), record("late.xml", 40));
}

// A full disk during an append: one WARNING, the change stays in memory and reaches the file
// at the save, and the bytes of the failed line never prefix a later one.
TEST_F(Journal, AFailedAppendIsReportedAndLeavesNoPartOfItsLine) {
  test::FaultEnv env;
  SyncRecords records = SyncRecords::load(file, env);
  records.put(record("a.xml", 10), true);
  env.fail_after_bytes(12);
  records.put(record("b.xml", 20), true);
  EXPECT_EQ(warnings("sync_journal could not be written"), 1u);
  env.heal();
  records.put(record("c.xml", 30), true);
  EXPECT_EQ(slurp(journal), put_line(record("a.xml", 10)) + put_line(record("c.xml", 30)));
  EXPECT_TRUE(records.find("Site A", {"Trench", "b.xml"}));
  records.save();
  EXPECT_EQ(read_sync_records(file).size(), 3u);
  EXPECT_EQ(slurp(journal), "");
}

}  // namespace
}  // namespace zarvo
