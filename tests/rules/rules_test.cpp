// The pure decisions: the time rule, the exact-path matching, and what each direction does
// with a file, with and without the record of its last sync. The decisions and the file-time
// reading are run in several time zones: none of them may depend on the PC's zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "platform/fs.h"
#include "rules/paths.h"
#include "rules/sync_rules.h"
#include "rules/time_rule.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace zarvo::rules {
namespace {

// TZ=UTC, Central Europe in winter and in summer (the same zone; the cases pick dates of
// both halves of the year), and Japan.
const char* const kZones[] = {"UTC", "Europe/Berlin", "Asia/Tokyo", "America/Los_Angeles"};

// Sets TZ for the scope, and sets the old value back afterwards.
class Zone {
 public:
  // The old value is copied into old_ before setenv runs, because getenv hands back a pointer into
  // the environment that setenv may overwrite. tzset makes the C library take up the new zone at
  // once, rather than whenever a time function next reads TZ. The setting holds for the whole
  // process, so two Zone objects may nest but must not overlap.
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Tells an unset TZ from one set to an empty string: only a nullopt in old_ leads to unsetenv,
  // while an empty string is written back as such. The tzset at the end is needed for both
  // branches, or the C library could go on using the zone of the last case.
  ~Zone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // nullopt means that TZ was not set when the scope began.
  std::optional<std::string> old_;
};

std::int64_t utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  // The sum is made on sys_days, which counts from 1970-01-01 UTC, so TZ has no part in it and the
  // expected values hold under any Zone. utc(2024, 5, 3, 8, 15, 30) is 19846 days of 86400 s plus
  // 29730 s, which is 1714724130. The date is not checked: day 30 of February would roll over to 1
  // March, so the refused dates in the tables are given as nullopt and not through this helper.
  return (sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s}).time_since_epoch().count();
}

// Holds the throwing and the non-throwing reader to the same rules: where parse_cloud_time gives
// nullopt, cloud_instant must throw, and where it gives an instant, both must give the same one.
TEST(TimeRule, CloudTimestampsAreUtcInstantsInEveryZone) {
  struct Case {
    const char* timestamp;
    std::optional<std::int64_t> want;
  };
  // The accepted form has a T, a closing Z and optional seconds; a numeric offset is refused even
  // when it is +00:00, which means the same instant. Day and hour are checked too, so 30 February
  // and hour 24 are refused instead of rolling over.
  const Case cases[] = {
      {"2024-05-03T08:15:30Z", utc(2024, 5, 3, 8, 15, 30)},  // summer time in Berlin
      {"2024-01-15T23:59:59Z", utc(2024, 1, 15, 23, 59, 59)},  // winter
      {"2024-05-03T08:15Z", utc(2024, 5, 3, 8, 15, 0)},      // no seconds: 08:15:00
      {"2024-03-31T01:30:00Z", utc(2024, 3, 31, 1, 30, 0)},  // the hour Berlin's clocks skip
      {"2024-10-27T00:30:00Z", utc(2024, 10, 27, 0, 30, 0)},  // the hour Berlin's clocks repeat
      {"2024-05-03T08:15:30", std::nullopt},                  // no Z
      {"2024-05-03 08:15:30Z", std::nullopt},
      {"2024-05-03T08:15:30+00:00", std::nullopt},
      {"2024-02-30T08:15Z", std::nullopt},                    // no such day
      {"2024-05-03T24:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const char* tz : kZones) {
    // Made and destroyed in each turn of the loop, so every zone starts from the TZ the test
    // program was run with.
    Zone zone(tz);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tz) + " " + c.timestamp);
      EXPECT_EQ(parse_cloud_time(c.timestamp), c.want);
      if (c.want) {
        EXPECT_EQ(cloud_instant(c.timestamp), *c.want);
        // The round trip is compared by instant and not by text, since 08:15Z and 08:15:00Z are
        // one instant and formatting can give back only one of the two forms.
        EXPECT_EQ(parse_cloud_time(format_instant(*c.want)), c.want);
      } else {
        // ADD_FAILURE records the failure without throwing, so the catch below sees only the
        // reader's own exception. An exception of another type is not caught here and fails the
        // test.
        try {
          cloud_instant(c.timestamp);
          ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
          // The message must quote the refused text, so that a reader of the log can tell which
          // value it was. For the empty timestamp this looks for two quotes side by side.
          EXPECT_NE(std::string(e.what()).find(std::string("'") + c.timestamp + "'"), std::string::npos) << e.what();
        }
      }
    }
  }
}

TEST(TimeRule, AFileTimeSetToTheCloudInstantReadsBackAsThatInstantInEveryZone) {
  // A download gives the file the cloud instant; the next pass must find it not older and
  // not newer, whatever the zone the PC runs in.
  test::TempDir dir;
  const auto f = dir.path() / "f";
  test::spit(f, "x");
  for (const char* tz : kZones) {
    Zone zone(tz);
    for (const char* ts : {"2024-05-03T08:15:30Z", "2024-01-15T23:59:59Z", "2024-10-27T00:30:00Z"}) {
      SCOPED_TRACE(std::string(tz) + " " + ts);
      // One file serves all twelve turns, and each turn sets a time other than the one before it,
      // so a call that left the file time alone would show up in the comparison below.
      set_file_times(f, cloud_instant(ts));
      const std::int64_t mtime = modification_seconds(f);
      EXPECT_EQ(mtime, cloud_instant(ts));
      EXPECT_FALSE(cloud_is_newer(cloud_instant(ts), mtime));
      // Newer means strictly later in whole seconds: the equal instant above is not newer, one
      // second more is. If equal counted as newer, a file just downloaded would look outdated at
      // the next pass.
      EXPECT_TRUE(cloud_is_newer(cloud_instant(ts) + 1, mtime));
    }
  }
}

// ---------------------------------------------------------------------------------------
// The decisions of one file

const std::string kTs = "2024-05-03T08:15:30Z";
// 2670 seconds after kTs, so a cloud file under this timestamp counts as changed against a record
// made from kTs.
const std::string kLater = "2024-05-03T09:00:00Z";

// The instant is computed from the timestamp text, so the two cannot disagree within a case. A
// text that is no cloud timestamp throws here, before a decision is tested with it.
CloudFile cloud(const std::string& uuid, const std::string& ts, std::int64_t size, const std::string& name = "a.txt") {
  return CloudFile{uuid, name, ts, cloud_instant(ts), size, "creator"};
}

// The state right after a sync: the cloud copy u1 and the PC's file share the instant kTs and the
// size 10. Whatever a case alters in uuid, time or size is then a change since the last sync.
SyncRecord record(const std::string& name = "a.txt") {
  return synced_record("Site A", {"Trench", name}, cloud("u1", kTs, 10, name), LocalFile{cloud_instant(kTs), 10});
}

// A record of an upload that no listing has confirmed yet. The PC's file is dated 09:30:00 and the
// last instant is 09:31:00, so a listed timestamp of 09:31Z lies exactly on it and still has to be
// adopted. `replaced` is the cloud version that was there before, nullopt for a new file. A
// local_size of -1 fits no real file and stands for one that changed during the upload.
SyncRecord pending(std::optional<CloudFile> replaced, std::int64_t local_size) {
  return uploaded_record("Site A", {"Trench", "a.txt"}, LocalFile{utc(2024, 5, 3, 9, 30, 0), local_size}, replaced,
                         utc(2024, 5, 3, 9, 31, 0));
}

using L = LogLine::Level;

// One situation seen from both directions. The fields are filled by position, so the rows in
// cases() depend on their order. The defaults let a row stop early: for a side that is tested,
// what the row leaves out is still compared, as a demand that nothing is done, recorded or logged.
struct Case {
  const char* what;
  std::optional<SyncRecord> rec;
  std::optional<CloudFile> cloud;
  std::optional<LocalFile> local;
  // download side (only when `cloud`)
  DownloadAction down = DownloadAction::None;
  Keep keep = Keep::Nothing;
  RecordUpdate down_record = RecordUpdate::None;
  std::vector<LogLine> down_lines = {};
  // upload side (only when `local`)
  UploadAction up = UploadAction::None;
  RecordUpdate up_record = RecordUpdate::None;
  std::vector<LogLine> up_lines = {};
};

const LogLine kUploadNew{L::Info, "upload to infrakit..."};
// The decisions return {P} and {F} unfilled, so the texts are compared literally, placeholders
// included.
const LogLine kUploadChanged{L::Warning, "size and date different, upload to infrakit: {P}"};
const LogLine kCloudChanged{L::Info, "a.txt: changed in Infrakit since the last sync, it will be downloaded."};
const LogLine kConflict{L::Warning,
                        "conflict: a.txt changed on the PC and in Infrakit since the last sync: the Infrakit copy "
                        "replaces the file in {F}, the PC's copy is kept"};
const LogLine kCompare{L::Info, "a.txt: no sync record and the times differ on the PC and in Infrakit: the contents are "
                                "compared"};
const LogLine kSizeDiffers{L::Info, "a.txt, PointsAndLines.xml sizeLocal != sizeServer, PAL will be downloaded from infrakit."};

// A function and not a constant, so that the loop can build the table anew under each zone: the
// instants in it then pass through cloud_instant with that TZ in force.
std::vector<Case> cases() {
  const std::int64_t t = cloud_instant(kTs);
  // unchanged repeats the record's time and size. same_size differs from it by ten minutes alone,
  // other_size in both, which shows that a new time is enough to count as a change on the PC.
  const LocalFile unchanged{t, 10}, same_size{t + 600, 10}, other_size{t + 600, 12};
  // revised has a new timestamp under the old uuid and size, grown a new size as well (14 against
  // 10). Both must read as a change in the cloud, so size alone does not settle it.
  const CloudFile as_recorded = cloud("u1", kTs, 10), revised = cloud("u1", kLater, 10), grown = cloud("u1", kLater, 14);
  // With a record, each side is held against the record and not first against the other. Where the
  // PC's file already has grown's time and size 14, both sides differ from the record but agree
  // with each other, so nothing travels and only the record is renewed. In the pending rows, u9
  // with size 12 matches the upload of size 12 and is adopted, while the later u7 with size 30
  // replaces the PC's file. With a recorded size of -1, u9 is adopted even at size 30.
  return {
      // With a record: only the side that changed travels.
      {"record; cloud unchanged; local unchanged", record(), as_recorded, unchanged},
      {"record; cloud unchanged; local changed, same size", record(), as_recorded, same_size, DownloadAction::None,
       Keep::Nothing, RecordUpdate::None, {}, UploadAction::UploadChanged, RecordUpdate::None, {kUploadChanged}},
      {"record; cloud unchanged; local changed, other size", record(), as_recorded, other_size, DownloadAction::None,
       Keep::Nothing, RecordUpdate::None, {}, UploadAction::UploadChanged, RecordUpdate::None, {kUploadChanged}},
      {"record; cloud changed, same size; local unchanged", record(), revised, unchanged, DownloadAction::Replace,
       Keep::BackupArea, RecordUpdate::None, {kCloudChanged}},
      {"record; cloud changed, other size; local unchanged", record(), grown, unchanged, DownloadAction::Replace,
       Keep::BackupArea, RecordUpdate::None, {kCloudChanged}},
      {"record; cloud changed; local changed, same size", record(), revised, same_size, DownloadAction::Conflict,
       Keep::BackupArea, RecordUpdate::None, {kConflict}},
      {"record; cloud changed; local changed, other size", record(), grown, other_size, DownloadAction::Conflict,
       Keep::BackupArea, RecordUpdate::None, {kConflict}},
      {"record; cloud changed; the PC holds the cloud's copy (a download whose record was lost)", record(), grown,
       LocalFile{cloud_instant(kLater), 14}, DownloadAction::None, Keep::Nothing, RecordUpdate::Synced, {},
       UploadAction::None, RecordUpdate::Synced},
      {"record; a new document of the same name (another uuid)", record(), cloud("u2", kTs, 10), unchanged,
       DownloadAction::Replace, Keep::BackupArea, RecordUpdate::None, {kCloudChanged}},
      {"record; cloud deleted; local unchanged", record(), std::nullopt, unchanged, DownloadAction::None, Keep::Nothing,
       RecordUpdate::None, {}, UploadAction::DeletedInCloud, RecordUpdate::None,
       {{L::Debug, "{P}: deleted in Infrakit since the last sync, not uploaded again"}}},
      {"record of a PointsAndLines.xml; cloud deleted; local unchanged", record(kPointsAndLinesName), std::nullopt,
       unchanged, DownloadAction::None, Keep::Nothing, RecordUpdate::None, {}, UploadAction::UploadNew,
       RecordUpdate::None, {kUploadNew}},
      {"record; cloud deleted; local changed", record(), std::nullopt, same_size, DownloadAction::None, Keep::Nothing,
       RecordUpdate::None, {}, UploadAction::UploadNew, RecordUpdate::None, {kUploadNew}},
      {"record; local deleted", record(), as_recorded, std::nullopt, DownloadAction::Fetch, Keep::Nothing,
       RecordUpdate::None, {{L::Info, "download: a.txt"}}},
      {"record of a PointsAndLines.xml; cloud changed (a foreman's copy)", record(kPointsAndLinesName),
       cloud("u1", kLater, 4, kPointsAndLinesName), unchanged, DownloadAction::Replace, Keep::PalArchive,
       RecordUpdate::None, {{L::Info, "PointsAndLines.xml: changed in Infrakit since the last sync, it will be downloaded."}}},

      // Our own upload, until a listing shows it.
      {"upload pending; the listing shows the uploaded document", pending(as_recorded, 12),
       cloud("u9", "2024-05-03T09:31:05Z", 12), LocalFile{utc(2024, 5, 3, 9, 30, 0), 12}, DownloadAction::None,
       Keep::Nothing, RecordUpdate::AdoptUpload, {}, UploadAction::None, RecordUpdate::AdoptUpload},
      {"upload pending of a new file; shown under a minute-only timestamp", pending(std::nullopt, 12),
       cloud("u9", "2024-05-03T09:31Z", 12), LocalFile{utc(2024, 5, 3, 9, 30, 0), 12}, DownloadAction::None,
       Keep::Nothing, RecordUpdate::AdoptUpload, {}, UploadAction::None, RecordUpdate::AdoptUpload},
      {"upload pending; shown, and the PC's copy changed again since (a photo still being written)",
       pending(std::nullopt, 12), cloud("u9", "2024-05-03T09:31:05Z", 12), LocalFile{utc(2024, 5, 3, 9, 40, 0), 40},
       DownloadAction::None, Keep::Nothing, RecordUpdate::AdoptUpload, {}, UploadAction::UploadChanged,
       RecordUpdate::None, {kUploadChanged}},
      {"upload pending of a file that changed while it went up; a new version of another size",
       pending(as_recorded, -1), cloud("u9", "2024-05-03T09:31:05Z", 30), LocalFile{utc(2024, 5, 3, 9, 40, 0), 40},
       DownloadAction::None, Keep::Nothing, RecordUpdate::AdoptUpload, {}, UploadAction::UploadChanged,
       RecordUpdate::None, {kUploadChanged}},
      {"upload pending of a file that changed while it went up; only an older version listed", pending(as_recorded, -1),
       as_recorded, LocalFile{utc(2024, 5, 3, 9, 40, 0), 40}, DownloadAction::None, Keep::Nothing, RecordUpdate::None,
       {}, UploadAction::UploadChanged, RecordUpdate::None, {kUploadChanged}},
      {"upload pending; the listing still shows the version it replaced", pending(as_recorded, 12), as_recorded,
       LocalFile{utc(2024, 5, 3, 9, 30, 0), 12}, DownloadAction::None, Keep::Nothing, RecordUpdate::None, {},
       UploadAction::UploadChanged, RecordUpdate::None, {kUploadChanged}},
      {"upload pending; another version of another size came after it", pending(as_recorded, 12),
       cloud("u7", "2024-05-03T10:00:00Z", 30), LocalFile{utc(2024, 5, 3, 9, 30, 0), 12}, DownloadAction::Replace,
       Keep::BackupArea, RecordUpdate::None, {kCloudChanged}},

      // Without a record, on a PC that never synced the project: the table, by instants; one
      // size with two times is compared by content.
      {"no record; one time, one size", std::nullopt, as_recorded, unchanged, DownloadAction::None, Keep::Nothing,
       RecordUpdate::Synced, {}, UploadAction::None, RecordUpdate::Synced},
      {"no record; cloud not newer; same size", std::nullopt, as_recorded, same_size, DownloadAction::Compare,
       Keep::Nothing, RecordUpdate::None, {kCompare}},
      {"no record; cloud equal in time; other size", std::nullopt, as_recorded, LocalFile{t, 12}},
      {"no record; local newer, other size", std::nullopt, as_recorded, other_size, DownloadAction::None, Keep::Nothing,
       RecordUpdate::None, {}, UploadAction::UploadChanged, RecordUpdate::None, {kUploadChanged}},
      {"no record; cloud newer, same size", std::nullopt, revised, unchanged, DownloadAction::Compare, Keep::Nothing,
       RecordUpdate::None, {kCompare}},
      {"no record; cloud newer, other size", std::nullopt, grown, unchanged, DownloadAction::Replace, Keep::BackupArea,
       RecordUpdate::None, {kSizeDiffers}},
      {"no record; cloud newer by one second, other size", std::nullopt, grown, LocalFile{cloud_instant(kLater) - 1, 10},
       DownloadAction::Replace, Keep::BackupArea, RecordUpdate::None, {kSizeDiffers}},
      {"no record; missing on the PC", std::nullopt, as_recorded, std::nullopt, DownloadAction::Fetch, Keep::Nothing,
       RecordUpdate::None, {{L::Info, "download: a.txt"}}},
      {"no record; missing in the cloud", std::nullopt, std::nullopt, unchanged, DownloadAction::None, Keep::Nothing,
       RecordUpdate::None, {}, UploadAction::UploadNew, RecordUpdate::None, {kUploadNew}},
  };
}

TEST(SyncDecisions, EachSideTravelsOnlyWhenItChangedInEveryZone) {
  for (const char* tz : kZones) {
    Zone zone(tz);
    for (const auto& c : cases()) {
      SCOPED_TRACE(std::string(tz) + ": " + c.what);
      if (c.cloud) {
        // In none of these rows may the creator be needed, since nullopt is passed for it below. A
        // decision made after this check failed would mean nothing, hence ASSERT.
        ASSERT_FALSE(download_needs_creator(c.rec, *c.cloud, c.local));
        // The last argument is left at its default, so the rows without a record expect what the
        // next test expects for a first pass: a newer cloud copy of another size gives Replace,
        // not Conflict.
        const DownloadDecision d = decide_download(c.rec, *c.cloud, c.local, std::nullopt, "op1@example.com", "op1");
        EXPECT_EQ(static_cast<int>(d.action), static_cast<int>(c.down));
        EXPECT_EQ(static_cast<int>(d.keep), static_cast<int>(c.keep));
        EXPECT_EQ(static_cast<int>(d.record), static_cast<int>(c.down_record));
        EXPECT_EQ(d.lines, c.down_lines);
      }
      // A row without a local file has nothing to upload, so the upload side is not asked. A
      // missing cloud file, by contrast, is passed on as nullopt, because the record then decides
      // between a file deleted in the cloud and one that was never there.
      if (c.local) {
        // Both decisions of a row start from the same record: the update that the download side
        // asks for is not applied before the upload side is asked. That is why an upload that is
        // listed and then changed again gives AdoptUpload on one side and UploadChanged without a
        // record update on the other.
        const UploadDecision u = decide_upload(c.rec, c.cloud, *c.local);
        EXPECT_EQ(static_cast<int>(u.action), static_cast<int>(c.up));
        EXPECT_EQ(static_cast<int>(u.record), static_cast<int>(c.up_record));
        EXPECT_EQ(u.lines, c.up_lines);
      }
    }
  }
}

// A file without a record on a PC that synced the project before (the record was lost, or
// both sides made the name since the last pass): two sizes are a conflict, whichever side is
// later, and the upload side never puts the PC's copy over the cloud's.
TEST(SyncDecisions, WithoutARecordAfterEarlierPassesNeitherSideWinsSilently) {
  const std::int64_t t = cloud_instant(kTs);
  // Differs from kConflict in its reason: without a record it cannot be said that both sides
  // changed, only that they differ.
  const LogLine conflict{L::Warning, "conflict: a.txt differs on the PC and in Infrakit and has no sync record: the "
                                     "Infrakit copy replaces the file in {F}, the PC's copy is kept"};
  struct NoRecordCase {
    const char* what;
    CloudFile cloud;
    LocalFile local;
    // first_ is the result when the project was never synced on this PC, before_ the result when
    // it was, both for the same two files.
    DownloadAction first_down, before_down;
    UploadAction first_up, before_up;
  };
  // In the first row the PC's file is an hour later and has size 12 against 40. On a first pass it
  // goes up; after earlier passes the download side makes it a conflict and the upload side holds
  // still, or the larger cloud copy would be overwritten. The upload result after earlier passes
  // is None in all five rows.
  const NoRecordCase cases[] = {
      {"PC later, smaller (an office file overwritten by the operator's)", cloud("u1", kTs, 40), LocalFile{t + 3600, 12},
       DownloadAction::None, DownloadAction::Conflict, UploadAction::UploadChanged, UploadAction::None},
      {"cloud later, other size", cloud("u1", kLater, 14), LocalFile{t, 10}, DownloadAction::Replace,
       DownloadAction::Conflict, UploadAction::None, UploadAction::None},
      {"one time, two sizes", cloud("u1", kTs, 14), LocalFile{t, 10}, DownloadAction::None, DownloadAction::Conflict,
       UploadAction::None, UploadAction::None},
      {"one size, two times", cloud("u1", kLater, 10), LocalFile{t, 10}, DownloadAction::Compare,
       DownloadAction::Compare, UploadAction::None, UploadAction::None},
      {"in step", cloud("u1", kTs, 10), LocalFile{t, 10}, DownloadAction::None, DownloadAction::None, UploadAction::None,
       UploadAction::None},
  };
  for (const auto& c : cases) {
    for (const bool before : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (before ? ", synced before" : ", first pass"));
      // The same `before` goes to both decisions. If one side took the project as synced and the
      // other did not, the first row could end as a conflict and an upload at once.
      const DownloadDecision d =
          decide_download(std::nullopt, c.cloud, c.local, std::nullopt, "op1@example.com", "op1", before);
      const UploadDecision u = decide_upload(std::nullopt, c.cloud, c.local, before);
      EXPECT_EQ(static_cast<int>(d.action), static_cast<int>(before ? c.before_down : c.first_down));
      EXPECT_EQ(static_cast<int>(u.action), static_cast<int>(before ? c.before_up : c.first_up));
      if (d.action == DownloadAction::Conflict) {
        EXPECT_EQ(static_cast<int>(d.keep), static_cast<int>(Keep::BackupArea));
        EXPECT_EQ(d.lines, std::vector<LogLine>{conflict});
      }
      // Nothing is taken as in step by one size alone.
      const bool in_step = c.local.mtime == c.cloud.instant && c.local.size == c.cloud.size;
      // Size 10 on both sides with times 2670 s apart must not be recorded as synced: that row
      // asks for Compare instead. Of the five rows only the last agrees in both time and size.
      EXPECT_EQ(d.record == RecordUpdate::Synced, in_step);
      EXPECT_EQ(u.record == RecordUpdate::Synced, in_step);
    }
  }
  // A PointsAndLines.xml keeps its own rows: the machine's later, larger file still goes up.
  const CloudFile pal = cloud("u1", kTs, 40, kPointsAndLinesName);
  const LocalFile machine{t + 3600, 90};
  // The document's name outweighs the flag: with `true` and two sizes, a file called a.txt would
  // give Conflict here.
  EXPECT_EQ(decide_download(std::nullopt, pal, machine, std::nullopt, "op1@example.com", "op1", true).action,
            DownloadAction::None);
  EXPECT_EQ(decide_upload(std::nullopt, pal, machine, true).action, UploadAction::UploadChanged);
}

// Covers the step after DownloadAction::Compare: the second argument says whether the two contents
// turned out equal.
TEST(SyncDecisions, ComparedContentsAreInStepOrAConflict) {
  // Equal contents need no transfer even where the times differ. The Synced update gives the pair
  // a record, so that later passes can judge by it.
  const DownloadDecision same = decide_compared(cloud("u1", kLater, 10), true);
  EXPECT_EQ(same.action, DownloadAction::None);
  EXPECT_EQ(same.record, RecordUpdate::Synced);
  const DownloadDecision other = decide_compared(cloud("u1", kLater, 10), false);
  EXPECT_EQ(other.action, DownloadAction::Conflict);
  EXPECT_EQ(other.keep, Keep::BackupArea);
  EXPECT_EQ(other.record, RecordUpdate::None);
  ASSERT_EQ(other.lines.size(), 1u);
  EXPECT_EQ(other.lines[0].level, L::Warning);
  // rfind with the start position 0 matches only at the beginning, so this asks for a prefix and
  // leaves the rest of the wording free.
  EXPECT_EQ(other.lines[0].text.rfind("conflict: a.txt ", 0), 0u) << other.lines[0].text;
  EXPECT_EQ(decide_compared(cloud("u1", kLater, 10, kPointsAndLinesName), false).keep, Keep::PalArchive);
}

TEST(SyncDecisions, PointsAndLinesWithoutARecordKeepsItsOwnRows) {
  const std::string pal = kPointsAndLinesName;
  // A minute older than the cloud copy and of size 100. Time does not decide these rows: the cloud
  // copy is newer in all four and yet is fetched in only two.
  const LocalFile local{cloud_instant(kTs) - 60, 100};
  struct PalCase {
    const char* what;
    std::int64_t cloud_size;
    // Creator{std::nullopt} says that the creator is unknown, which is not the same as a nullopt
    // here, the value passed above where no creator is needed.
    std::optional<Creator> creator;
    DownloadAction want;
    std::vector<LogLine> lines;
  };
  // With 150 against 100 the cloud copy is fetched though it is the user's own. With 40 against
  // 100 the creator decides: the own copy is left in the cloud, another user's smaller copy still
  // replaces the PC's file, and an unknown creator is no reason to replace it.
  const std::vector<PalCase> cases = {
      {"more data in the cloud", 150, Creator{"op1@example.com"}, DownloadAction::Replace,
       {{L::Info, pal}, {L::Info, "{F}: PAL.xml on server has more data. It will be downloaded to local PC."}}},
      {"less in the cloud, own copy", 40, Creator{"op1@example.com"}, DownloadAction::None, {}},
      {"less in the cloud, another user's", 40, Creator{"foreman@example.com"}, DownloadAction::Replace,
       {{L::Info, "Your username is not equal to files creator username on the Infrakit server: foreman@example.com vs op1"},
        {L::Info, "PAL: PointsAndLines.xml will be downloaded from Infrakit and replace local file!"}}},
      {"less in the cloud, creator unknown", 40, Creator{std::nullopt}, DownloadAction::None,
       {{L::Info, "{F}: PAL.xml on PC has more data or is equal. It will be not downloaded from infrakit!"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CloudFile cf = cloud("u1", kTs, c.cloud_size, pal);
    // True here because the file is a PointsAndLines.xml with no record and a local copy; the
    // creator must then be known before the decision is made.
    ASSERT_TRUE(download_needs_creator(std::nullopt, cf, local));
    const DownloadDecision d = decide_download(std::nullopt, cf, local, c.creator, "op1@example.com", "op1");
    EXPECT_EQ(static_cast<int>(d.action), static_cast<int>(c.want));
    EXPECT_EQ(static_cast<int>(d.keep), static_cast<int>(c.want == DownloadAction::None ? Keep::Nothing : Keep::PalArchive));
    EXPECT_EQ(d.lines, c.lines);
  }
  // With a record the creator plays no part.
  EXPECT_FALSE(download_needs_creator(record(pal), cloud("u1", kLater, 4, pal), local));
}

// ---------------------------------------------------------------------------------------
// Paths

TEST(ExactPaths, FoldersAndDocumentsBelowTheDeviceFolder) {
  const std::string dev = "op1_8XK2";
  struct Case {
    const char* folderPath;
    const char* name;
    // An empty Segments and nullopt are different answers: the first is the device folder itself,
    // the second a folder that does not lie at or below it.
    std::optional<Segments> want;
  };
  // The folder's own name comes apart from its parent path. Matching is by whole segments from the
  // root: xop1_8XK2 only ends like the device folder, and /Plaene/op1_8XK2 has the right name
  // under the wrong root, so both give nullopt.
  const Case cases[] = {
      {"/00 ZARVO-PILOT-DATA", "op1_8XK2", Segments{}},
      {"/00 ZARVO-PILOT-DATA", "op2_8XK2", std::nullopt},
      {"/00 ZARVO-PILOT-DATA/op1_8XK2", "Trench", Segments{"Trench"}},
      {"/00 ZARVO-PILOT-DATA/op1_8XK2/Trench", "Plans", Segments{"Trench", "Plans"}},
      {"/00 ZARVO-PILOT-DATA/op2_8XK2/Trench", "Plans", std::nullopt},  // another user's device folder
      {"/00 ZARVO-PILOT-DATA/xop1_8XK2", "Plans", std::nullopt},
      {"/Plaene/op1_8XK2", "Trench", std::nullopt},
      {"/", "00 ZARVO-PILOT-DATA", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folderPath) + " " + c.name);
    EXPECT_EQ(folder_below_device(c.folderPath, c.name, dev), c.want);
  }
  // Takes the path of the folder that holds the document, with no name beside it, so the device
  // folder itself again gives an empty list.
  EXPECT_EQ(document_folder_below_device("/00 ZARVO-PILOT-DATA/op1_8XK2", dev), Segments{});
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(document_folder_below_device("/00 ZARVO-PILOT-DATA/op1_8XK2/A/Trench", dev), (Segments{"A", "Trench"}));
  EXPECT_EQ(document_folder_below_device("/00 ZARVO-PILOT-DATA", dev), std::nullopt);

  // The first form writes the ü as one code point, the second as a u followed by the combining
  // diaeresis U+0308. Both must count as one folder name.
  EXPECT_TRUE(same_segments({"Trench", "S\u00fcd"}, {"Trench", "Su\u0308d"}));
  // The key has to agree with same_segments: equal folders under different keys would be missed in
  // a lookup.
  EXPECT_EQ(segments_key({"Trench", "S\u00fcd"}), segments_key({"Trench", "Su\u0308d"}));
  EXPECT_FALSE(same_segments({"Trench"}, {"XTrench"}));
  EXPECT_FALSE(same_segments({"Trench"}, {"Trench2"}));
  EXPECT_FALSE(same_segments({"Trench"}, {"A", "Trench"}));
  // Joined without a separator, both lists would read abc; the key has to keep the borders between
  // segments.
  EXPECT_NE(segments_key({"ab", "c"}), segments_key({"a", "bc"}));

  // A name goes to the cloud composed, whatever form the PC wrote it in.
  for (const auto& [local, cloud] : std::vector<std::pair<std::string, std::string>>{
           {"Gela\u0308nde", "Gel\u00e4nde"}, {"Gel\u00e4nde", "Gel\u00e4nde"}, {"Ho\u0308he.csv", "H\u00f6he.csv"},
           {"plan rev2.pdf", "plan rev2.pdf"}}) {
    SCOPED_TRACE(local);
    EXPECT_EQ(cloud_name(local), cloud);
  }
}

TEST(ExactPaths, NamesTheFileSystemCannotTake) {
  // The limit is inclusive: a name of 255 bytes passes, one of 256 does not, and the reason given
  // must state the size found.
  EXPECT_EQ(unusable_name(std::string(255, 'n')), std::nullopt);
  const auto too_long = unusable_name(std::string(256, 'n'));
  ASSERT_TRUE(too_long);
  EXPECT_NE(too_long->find("256 bytes"), std::string::npos) << *too_long;
  // The NUL case gives its length, because a std::string made from the bare literal would end at
  // the NUL and test the plain name a.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3), "C:x"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(unusable_name(bad));
  }
}

}  // namespace
}  // namespace zarvo::rules
