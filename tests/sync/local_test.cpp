// The local pieces of an iteration: the device path pattern, the device tree listing (and the
// choice among pilot-data folders), the two scans of a project folder, the state files and the
// serial number sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "platform/serial.h"
#include "support/agent.h"
#include "support/log_capture.h"
#include "sync/device_tree.h"
#include "sync/pilot_data.h"
#include "sync/scan.h"
#include "sync/state_files.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Makes the parent folders and replaces any earlier content. The stream is a temporary, closed at
// the end of the statement, so a scan or read that follows sees the bytes.
void touch(const fs::path& p, const std::string& bytes = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, not as an error: the iterator then equals
// the end iterator at once.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// ---------------------------------------------------------------------------------------
// The nested device path pattern

TEST(NestedDevicePath, MatchesTheDocumentedPaths) {
  // The first rows differ in one thing each. "Plan_A" alone fails but passes with a slash after
  // it; "Trench" and "Plan A" have no underscore in that segment and fail even with "Rev2" below
  // them; the brackets of "Teil (1)" are characters the last part does not take.
  const struct {
    const char* path;
    bool nested;
  } cases[] = {
      {"/00 ZARVO-PILOT-DATA/op1_8XK2/Plan_A/Rev2", true},
      {"/00 ZARVO-PILOT-DATA/op1_8XK2/Plan_A/Rev 2/x", true},
      {"/00 ZARVO-PILOT-DATA/op1_8XK2/Plan_A", false},
      {"/00 ZARVO-PILOT-DATA/op1_8XK2/Trench/Rev2", false},
      {"/00 ZARVO-PILOT-DATA/op1_8XK2/Plan A/Rev2", false},
      {"/00 ZARVO-PILOT-DATA/op1_8XK2/Plan_A/Rev2/Teil (1)", false},
      // A trailing slash, Unicode letters in \w and a Unicode space in \s.
      {"/00 ZARVO-PILOT-DATA/op1_8XK2/Plan_A/", true},
      {"/00 ZARVO-PILOT-DATA/öp1_8XK2/Pläne_Ä/Rév\u00a02", true},
      // Anchored at both ends.
      {"x/00 ZARVO-PILOT-DATA/op1_8XK2/Plan_A/Rev2", false},
      {"/00 ZARVO-PILOT-DATA/op1_8XK2/Plan_A/Rev2!", false},
      {"/00 ZARVO-PILOT-DATA/op1_8XK2/Plan_A/Rev2\n", true},  // \s takes the line break
      {"/00 ZARVO-PILOT-DATA", false},
      {"/00 ZARVO-PILOT-DATA/op1_8XK2", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_nested_device_path(c.path), c.nested) << c.path;
}

TEST(NestedDevicePath, LongAdversarialPathsEndWithoutHanging) {
  // The plain pattern backtracks exponentially on these; the possessive one answers at once.
  std::string many_underscores = "/00 ZARVO-PILOT-DATA/" + std::string(60, '_') + "!";
  // A near miss: everything fits up to the final "!", so a matcher that backtracks would try the
  // many ways of splitting the 5000 letters before it gives up.
  std::string nested_then_bad = "/00 ZARVO-PILOT-DATA/op1_8XK2/a_b/" + std::string(5000, 'a') + " !";
  std::string long_good = "/00 ZARVO-PILOT-DATA/op1_8XK2/a_b/";
  // Appends "seg 0/" to "seg 1999/", a long path that does fit, so that refusing long input
  // outright would not pass the test.
  for (int i = 0; i < 2000; ++i) long_good += "seg " + std::to_string(i) + "/";
  // A plain answer, not the match limit: the limit would also read as "no match" and hide
  // a pattern that backtracks.
  EXPECT_EQ(match_nested_device_path(many_underscores), PathMatch::NoMatch);
  EXPECT_EQ(match_nested_device_path(nested_then_bad), PathMatch::NoMatch);
  EXPECT_EQ(match_nested_device_path(long_good), PathMatch::Match);
  // The bytes 0xFF and 0xFE occur in no UTF-8 text. match_nested_device_path() reports that as a
  // third result, apart from a plain mismatch; is_nested_device_path() folds both into false.
  EXPECT_EQ(match_nested_device_path("/00 ZARVO-PILOT-DATA/op1_8XK2/a_b/\xff\xfe"), PathMatch::Error);  // not UTF-8
  EXPECT_FALSE(is_nested_device_path("/00 ZARVO-PILOT-DATA/op1_8XK2/a_b/\xff\xfe"));
}

ordered_json folder(const std::string& uuid, const std::string& name, const std::string& path, int depth) {
  return ordered_json{{"uuid", uuid}, {"name", name}, {"folderPath", path}, {"depth", depth}};
}

TEST(DeviceTreeListing, TakesTheDeviceTreeOnceAndLeavesOutNestedPaths) {
  const std::string sn = "8XK2";
  // Of these records "d", "t" and "c" belong to the device tree. "p" and "r" lie above the device
  // folder, "x" has a nested path, "o" carries another serial number, and the last record is "d"
  // again.
  const Folders listing = {
      folder("p", "00 ZARVO-PILOT-DATA", "/", 1),
      folder("r", "root", "/", 0),
      folder("d", "op1_8XK2", "/00 ZARVO-PILOT-DATA", 2),
      folder("t", "Trench", "/00 ZARVO-PILOT-DATA/op1_8XK2", 3),
      // A copy named like the device folder inside it: both tests hold, taken once.
      folder("c", "op1_8XK2", "/00 ZARVO-PILOT-DATA/op1_8XK2", 3),
      folder("x", "Rev2", "/00 ZARVO-PILOT-DATA/op1_8XK2/Plan_A/Rev2", 5),
      folder("o", "ben_9999", "/00 ZARVO-PILOT-DATA", 2),
      folder("d", "op1_8XK2", "/00 ZARVO-PILOT-DATA", 2),  // the listing repeats a record
  };
  const Folders tree = device_tree_listing(listing, sn);
  std::vector<std::string> uuids;
  for (const auto& r : tree) uuids.push_back(r["uuid"]);
  // The order is that of the listing, and the repeated "d" appears once, at its first place.
  EXPECT_EQ(uuids, (std::vector<std::string>{"d", "t", "c"}));
  // tree[1] is "t", which stands at index 3 of the listing; the whole record is compared, not just
  // its uuid.
  EXPECT_EQ(ordered_json(tree[1]), listing[3]) << "records are kept whole";
}

// ---------------------------------------------------------------------------------------
// Two or more pilot-data folders below the root

ordered_json child(const std::string& uuid, const std::string& name, const std::string& path, int depth,
                   const std::string& parent) {
  ordered_json r = folder(uuid, name, path, depth);
  // The parent's uuid is what tells two folders with the same name and path apart, as happens when
  // there are two pilot-data folders below the root.
  r["parentFolderUuid"] = parent;
  return r;
}

// Keeps order and repeats, so a comparison with its result also checks both.
std::vector<std::string> uuids_of(const Folders& listing) {
  std::vector<std::string> out;
  for (const auto& r : listing) out.push_back(r["uuid"]);
  return out;
}

TEST(PilotData, TheOneHoldingThisPcsDeviceFolderElseTheFirst) {
  const std::string sn = "8XK2";
  const ordered_json root = folder("r", "root", "/", 0);
  auto pilot = [](const std::string& uuid) { return child(uuid, "00 ZARVO-PILOT-DATA", "/", 1, "r"); };
  auto device = [](const std::string& uuid, const std::string& name, const std::string& in) {
    return child(uuid, name, "/00 ZARVO-PILOT-DATA", 2, in);
  };
  // Bears the pilot-data name but lies in "/Archive" under another parent than the root "r", so it
  // must be neither counted nor chosen.
  const ordered_json archived = child("arch", "00 ZARVO-PILOT-DATA", "/Archive", 2, "archive");
  struct Case {
    const char* name;
    Folders listing;
    std::string chosen;  // "": none
    std::size_t count;
  };
  // The choice goes to the first pilot-data folder, in listing order, that holds a device folder
  // ending in this PC's serial number. In the "in both" row "db" is listed before "da", yet "a"
  // wins, because the order of the pilot-data folders decides. There "op2_8XK2" counts as well as
  // "op1_8XK2": the part before the underscore does not matter. "ben_9999" belongs to another PC
  // and draws no choice to its parent.
  const std::vector<Case> cases = {
      {"one", {root, pilot("a"), device("da", "op1_8XK2", "a")}, "a", 1},
      {"none", {root, archived}, "", 0},
      {"a copy elsewhere does not count", {root, archived, pilot("a")}, "a", 1},
      {"listed twice is one folder", {root, pilot("a"), pilot("a")}, "a", 1},
      {"device folder in the first", {root, pilot("a"), pilot("b"), device("da", "op1_8XK2", "a")}, "a", 2},
      {"device folder in the second", {root, pilot("a"), pilot("b"), device("db", "op1_8XK2", "b")}, "b", 2},
      {"in both: the first", {root, pilot("a"), pilot("b"), device("db", "op1_8XK2", "b"), device("da", "op2_8XK2", "a")},
       "a",
       2},
      {"another PC's in the first", {root, pilot("a"), pilot("b"), device("da", "ben_9999", "a"), device("db", "op1_8XK2", "b")},
       "b",
       2},
      {"none holds one: the first", {root, pilot("a"), pilot("b"), pilot("c"), device("dc", "ben_9999", "c")}, "a", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PilotData got = pilot_data_in(c.listing, sn);
    // The count covers distinct folders, not records: "a" listed twice gives 1.
    EXPECT_EQ(got.count, c.count);
    EXPECT_EQ(got.folder ? got.folder->at("uuid").get<std::string>() : "", c.chosen);
  }
}

TEST(PilotData, TheStepsSeeTheChosenTreeAlone) {
  const std::string sn = "8XK2";
  // Both pilot-data folders hold a device folder of this PC with a Trench: the same paths.
  const Folders listing = {
      folder("r", "root", "/", 0),
      child("a", "00 ZARVO-PILOT-DATA", "/", 1, "r"),
      child("b", "00 ZARVO-PILOT-DATA", "/", 1, "r"),
      child("da", "op1_8XK2", "/00 ZARVO-PILOT-DATA", 2, "a"),
      child("db", "op1_8XK2", "/00 ZARVO-PILOT-DATA", 2, "b"),
      child("ta", "Trench", "/00 ZARVO-PILOT-DATA/op1_8XK2", 3, "da"),
      child("tb", "Trench", "/00 ZARVO-PILOT-DATA/op1_8XK2", 3, "db"),
      child("ob", "Old", "/00 ZARVO-PILOT-DATA/op1_8XK2/Trench", 4, "tb"),
      // Below a folder the device filter left out: its chain breaks off, it stays.
      child("lost", "x", "/00 ZARVO-PILOT-DATA/op1_8XK2/_trash", 4, "trash"),
  };
  // Everything under "a" goes, while the root stays, and so does "lost", whose parent "trash" is
  // not in the listing and so leads to neither folder.
  EXPECT_EQ(uuids_of(in_pilot_data_tree(listing, "b")), (std::vector<std::string>{"r", "b", "db", "tb", "ob", "lost"}));
  // Both folders hold a device folder of this PC, so pilot_data_in() picks the first, "a", and the
  // records under "b" drop out.
  EXPECT_EQ(uuids_of(in_pilot_data_tree(listing, pilot_data_in(listing, sn))),
            (std::vector<std::string>{"r", "a", "da", "ta", "lost"}));
  // device_tree_listing() makes the same choice by itself and then also leaves out the root and
  // the pilot-data folder, which lie above the device folder.
  EXPECT_EQ(uuids_of(device_tree_listing(listing, sn)), (std::vector<std::string>{"da", "ta", "lost"}));

  // With one pilot-data folder nothing is left out, whichever uuid is named: a known listing
  // of an earlier pass keeps its records.
  const Folders one = {listing[0], listing[1], listing[3], listing[5]};
  EXPECT_EQ(uuids_of(in_pilot_data_tree(one, "b")), uuids_of(one));
  EXPECT_EQ(uuids_of(device_tree_listing(one, sn)), (std::vector<std::string>{"da", "ta"}));
}

// ---------------------------------------------------------------------------------------
// Scans

class ScanTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, on a fixture object of its own, so no test sees the
  // files of another. Tests start with an existing, empty project folder "Site A".
  void SetUp() override {
    data_root_ = dir_.path() / "zarvo-pilot-data";
    root_ = project_folder(data_root_, "Site A");
    fs::create_directories(root_);
  }
  // Turns segment lists into paths below the project folder with forward slashes, so the expected
  // values depend neither on the temporary folder nor on the platform's separator. The project
  // folder itself becomes ".".
  std::vector<std::string> relative(const std::vector<PathSegments>& scan) {
    std::vector<std::string> out;
    for (const auto& s : scan) out.push_back(join_segments(s).lexically_relative(root_).generic_string());
    return out;
  }
  test::TempDir dir_;
  fs::path data_root_;
  fs::path root_;
};

TEST_F(ScanTest, SegmentListsFollowTheDataRootLayout) {
  touch(root_ / "Trench" / "Plans" / "a.xml");
  const auto files = getFilesLocal(root_);
  ASSERT_EQ(files.size(), 1u);
  // The folder that holds the data root is one single segment, separators included; from the data
  // root's name on, each folder and the file name is a segment of its own. State files store lists
  // of this shape.
  const PathSegments expected = {dir_.path().string(), "zarvo-pilot-data", "current", "Baustelle", "Site A",
                                 "Trench",             "Plans",            "a.xml"};
  EXPECT_EQ(files[0], expected);
  // Joining the segments must give back the path on disk, as later steps get from a scan only the
  // segments.
  EXPECT_EQ(join_segments(files[0]), root_ / "Trench" / "Plans" / "a.xml");
  const auto folders = getFoldersLocal(root_);
  ASSERT_FALSE(folders.empty());
  EXPECT_EQ(folders[0], (PathSegments{dir_.path().string(), "zarvo-pilot-data", "current", "Baustelle", "Site A"}));
}

// A folder whose name ends in "_PAL" goes with everything below it, so "Sicher_PAL/Deep/d.txt" is
// missing although "Deep" itself is plain. The file "Report_PAL.txt" stays, as the test applies to
// folder names, and "x_pal" stays for its lower case.
TEST_F(ScanTest, PalFoldersAreLeftOutButPalFileNamesAreKept) {
  touch(root_ / "top.txt");
  touch(root_ / "Trench" / "Report_PAL.txt");
  touch(root_ / "Trench" / "Plans" / "b.dg1");
  touch(root_ / "Sicher_PAL" / "c.txt");
  touch(root_ / "Sicher_PAL" / "Deep" / "d.txt");
  touch(root_ / "x_pal" / "e.txt");  // the test is case-sensitive
  auto files = relative(getFilesLocal(root_));
  auto folders = relative(getFoldersLocal(root_));
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"Trench/Plans/b.dg1", "Trench/Report_PAL.txt", "top.txt", "x_pal/e.txt"}));
  ASSERT_FALSE(folders.empty());
  EXPECT_EQ(folders[0], ".") << "the project folder comes first";
  // Sorting starts after the first entry, so it cannot be what puts the project folder in front;
  // the order among sibling folders is left open here.
  std::sort(folders.begin() + 1, folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{".", "Trench", "Trench/Plans", "x_pal"}));
}

TEST_F(ScanTest, ANameIsFoundInTheFormThePcSpellsIt) {
  // Both spellings show the same word, but the bytes differ: the composed form has one code point
  // U+00F6, the decomposed one an "o" followed by the combining mark U+0308. A plain string
  // comparison takes them for two names.
  const std::string composed = "B\u00f6schung", decomposed = "Bo\u0308schung";
  touch(root_ / decomposed / ("La\u0308rm.txt"));
  touch(root_ / "Plans" / "plan.pdf");
  struct Case {
    fs::path folder;
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {root_, composed, decomposed},          // the PC's decomposed twin is the entry
      {root_, decomposed, decomposed},        // an entry of the name itself
      {root_ / decomposed, "L\u00e4rm.txt", "La\u0308rm.txt"},
      {root_, "Gel\u00e4nde", "Gel\u00e4nde"},  // nothing of that form: the name as given
      {root_, "Plans", "Plans"},
      {root_ / "missing", composed, composed},  // a folder that cannot be listed
  };
  for (const auto& c : cases) EXPECT_EQ(spelling_in(c.folder, c.name), c.want) << c.name;

  // The existing folder is found under its decomposed name and replaces the composed one in the
  // path. "Neu" does not exist below it, so that part stays as given.
  EXPECT_EQ(as_spelt(root_, root_ / composed / "Neu"), root_ / decomposed / "Neu");
  EXPECT_EQ(as_spelt(root_, root_), root_);
  EXPECT_EQ(as_spelt(root_ / "Plans", root_ / composed), root_ / composed) << "outside the base: as it is";
}

// Each level has a single sub-folder, so the order is fully determined and can be compared without
// sorting. A file comes before those of deeper folders: "A/top.txt", then "A/B/mid.txt", then
// "A/B/C/deep.txt".
TEST_F(ScanTest, WalkIsTopDownFolderFilesBeforeSubFolders) {
  touch(root_ / "A" / "B" / "C" / "deep.txt");
  touch(root_ / "A" / "B" / "mid.txt");
  touch(root_ / "A" / "top.txt");
  EXPECT_EQ(relative(getFilesLocal(root_)), (std::vector<std::string>{"A/top.txt", "A/B/mid.txt", "A/B/C/deep.txt"}));
  EXPECT_EQ(relative(getFoldersLocal(root_)), (std::vector<std::string>{".", "A", "A/B", "A/B/C"}));
}

// The "_PAL" rule applies to the folder the scan starts from as well, so even the project folder
// is not listed. A missing start folder is an error instead, which lets a caller tell "nothing
// there" from "cannot look".
TEST_F(ScanTest, ProjectNamedPalGivesEmptyScansAndMissingRootThrows) {
  const fs::path pal = project_folder(data_root_, "Site_PAL");
  fs::create_directories(pal / "Sub");
  touch(pal / "Sub" / "a.txt");
  EXPECT_TRUE(getFilesLocal(pal).empty());
  EXPECT_TRUE(getFoldersLocal(pal).empty());
  EXPECT_THROW(getFilesLocal(root_ / "missing"), fs::filesystem_error);
  EXPECT_THROW(getFoldersLocal(root_ / "missing"), fs::filesystem_error);
}

TEST_F(ScanTest, OnlyTheAgentsOwnUnfinishedFilesAreLeftOut) {
  // What a killed run leaves; in a folder of its own, as its upper-case twin below is the same
  // name on a file system that ignores letter case.
  touch(root_ / "Sheets" / ".zarvo-partial.c6f9a023f3a42508.tmp");
  // Names that only look alike are the user's files and go up like any other.
  const std::vector<std::string> users = {".big.bin.part-c6f9a023f3a42508", ".notes.part-cafe", "survey.tmp-20261221",
                                          "local_files.tmp-123456789", ".zarvo-partial.c6f9a023f3a4250.tmp",
                                          ".zarvo-partial.C6F9A023F3A42508.tmp", "big.bin"};
  for (const auto& name : users) touch(root_ / "Plans" / name);
  auto files = relative(getFilesLocal(root_));
  std::sort(files.begin(), files.end());
  std::vector<std::string> want;
  for (const auto& name : users) want.push_back("Plans/" + name);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files, want);
}

TEST_F(ScanTest, SymbolicLinksAreLeftOutWithOneWarningPerPass) {
  touch(dir_.path() / "outside" / "secret.txt");
  touch(root_ / "real.txt");
  fs::create_directory_symlink(dir_.path() / "outside", root_ / "folder-link");
  fs::create_symlink(dir_.path() / "outside" / "secret.txt", root_ / "file-link.txt");
  test::LogCapture log;
  test::TestAgent agent;
  PassWarnings* warnings_of_pass = &agent.pass().warnings;
  EXPECT_EQ(relative(getFilesLocal(root_, warnings_of_pass)), (std::vector<std::string>{"real.txt"}));
  EXPECT_EQ(relative(getFoldersLocal(root_, warnings_of_pass)), (std::vector<std::string>{"."}));
  // Counts over the whole log so far, not since the last call, so the second pass adds to the
  // first: 2 links give 2, then 4. rfind(text, 0) == 0 is true only for a line that begins with
  // the text, and adds 1.
  auto warnings = [&] {
    std::size_t n = 0;
    for (const auto& l : log.lines()) n += l.rfind("WARNING - symbolic link ", 0) == 0;
    return n;
  };
  EXPECT_EQ(warnings(), 2u) << "one per link, though both scans met them";
  // The new pass brings a fresh set of warnings, so links already reported are reported again. The
  // file scan alone meets both links, the one to a folder included.
  getFilesLocal(root_, &agent.new_pass().warnings);
  EXPECT_EQ(warnings(), 4u) << "and again in the next pass";
}

TEST_F(ScanTest, LeftoversOfAKilledRunAreRemovedWithoutFollowingLinks) {
  const std::string mark = ".zarvo-partial.0123456789abcdef.tmp";
  const fs::path work = dir_.path() / "work";
  // The same mark lies in three places: in the project, in the work folder and, at the end of this
  // setup, in a folder reached only through a link. The first two must go and the third must stay.
  touch(root_ / "Plans" / mark);
  touch(work / mark);
  const std::string comparison = ".zarvo-partial.fedcba9876543210.tmp";  // a comparison's download
  touch(work / comparison / "plan.xml");
  touch(root_ / "Plans" / ".plan.pdf.part-0123456789abcdef");  // a user's file
  // A user's file that a killed run had moved out of the way: it may be the only copy of an edit.
  const std::string aside = ".zarvo-aside.0123456789abcdef.tmp";
  touch(root_ / "Plans" / aside);
  touch(dir_.path() / "outside" / mark);
  fs::create_directory_symlink(dir_.path() / "outside", root_ / "link");
  test::LogCapture log;

  // The list ends with a folder that does not exist; the cleanup has to pass over it without
  // throwing.
  remove_agent_leftovers({site_root(data_root_), work, dir_.path() / "missing"}, Settings{}.partial_max_age_days);

  EXPECT_FALSE(fs::exists(root_ / "Plans" / mark));
  EXPECT_FALSE(fs::exists(work / mark));
  EXPECT_FALSE(fs::exists(work / comparison));
  EXPECT_TRUE(fs::exists(root_ / "Plans" / ".plan.pdf.part-0123456789abcdef"));
  EXPECT_TRUE(fs::exists(dir_.path() / "outside" / mark)) << "behind a link";
  EXPECT_TRUE(fs::exists(root_ / "Plans" / aside));
  std::size_t infos = 0, kept = 0;
  for (const auto& l : log.lines()) {
    infos += l.rfind("INFO - removed an unfinished file of an earlier run: ", 0) == 0;
    kept += l.rfind("WARNING - a file that an earlier run set aside", 0) == 0 && l.find(aside) != std::string::npos;
  }
  // Three removals: the mark under "Plans", the mark in the work folder, and the comparison
  // folder, which counts once although "plan.xml" lies in it.
  EXPECT_EQ(infos, 3u);
  EXPECT_EQ(kept, 1u);
  // The set-aside file stays on disk but is hidden from the scan, and the link is skipped, so only
  // the user's look-alike is left. A null warnings pointer is accepted.
  EXPECT_EQ(relative(getFilesLocal(root_, nullptr)), (std::vector<std::string>{"Plans/.plan.pdf.part-0123456789abcdef"}))
      << "nor is it taken for a file of the project";
}

TEST(SafeLocalName, RefusesNamesThatLeaveTheirFolder) {
  // "c:x" is refused and "1:2" accepted: a colon matters after a letter, where it reads as a
  // Windows drive. Dots alone are no fault either, since "..." and "a..b" pass while "." and ".."
  // do not.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "C:", "c:x", "/etc"}) EXPECT_FALSE(is_safe_local_name(bad)) << bad;
  // The length has to be given: built from the literal alone, the string would end at the zero
  // byte and be just "a".
  EXPECT_FALSE(is_safe_local_name(std::string("a\0b", 3)));
  for (const char* good : {"Trench", "...", "a..b", "Plan A", "1:2", "Pläne"}) EXPECT_TRUE(is_safe_local_name(good)) << good;
  // is_usable_local_name() adds a length limit to the rule above: 255 bytes pass, 256 do not, and
  // ".." is still refused.
  EXPECT_TRUE(is_usable_local_name(std::string(255, 'a')));
  EXPECT_FALSE(is_usable_local_name(std::string(256, 'a'))) << "longer than a name may be here";
  EXPECT_FALSE(is_usable_local_name(".."));
}

// ---------------------------------------------------------------------------------------
// State files

TEST(StateFiles, RoundTripKeepsOrderAndWholeRecords) {
  test::TempDir dir;
  // The first two entries are equal on purpose, as repeats must survive. The last one holds a
  // letter outside ASCII, a quote and a backslash, of which the latter two need escaping in JSON.
  const std::vector<PathSegments> files = {{"/home/u", "zarvo-pilot-data", "current", "Baustelle", "P", "a b.txt"},
                                           {"/home/u", "zarvo-pilot-data", "current", "Baustelle", "P", "a b.txt"},
                                           {"x", "ä\"\\"}};
  write_local_files(dir.path() / kLocalFiles, files);
  EXPECT_EQ(read_local_files(dir.path() / kLocalFiles), files);

  // Carries a null and a list under keys of no special meaning, to show that fields the agent does
  // not use survive as well.
  const Folders folders = {ordered_json::parse(R"({"uuid":"u","name":"n","folderPath":"/","depth":1,"z":null,"a":[1]})")};
  write_infrakit_folders(dir.path() / kInfrakitFolders, folders);
  const Folders back = read_infrakit_folders(dir.path() / kInfrakitFolders);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].dump(), folders[0].dump()) << "key order and every field kept";

  const std::vector<DocumentEntry> docs = {{ordered_json::parse(R"({"uuid":"d","name":"a","filesize":3})"), "Site A"}};
  write_infrakit_files(dir.path() / kInfrakitFiles, docs);
  const auto docs_back = read_infrakit_files(dir.path() / kInfrakitFiles);
  ASSERT_EQ(docs_back.size(), 1u);
  EXPECT_EQ(docs_back[0].record.dump(), docs[0].record.dump());
  EXPECT_EQ(docs_back[0].project, "Site A");

  // The held-back mark: written only where set, read back per entry; a file without it (an
  // earlier version's) reads as nothing held.
  const std::vector<DocumentEntry> two = {docs[0], docs[0]};
  // The flags run parallel to the entries: the first is not held back, the second is.
  write_infrakit_files(dir.path() / kInfrakitFiles, two, {false, true});
  std::vector<bool> held;
  EXPECT_EQ(read_infrakit_files(dir.path() / kInfrakitFiles, held).size(), 2u);
  EXPECT_EQ(held, (std::vector<bool>{false, true}));
  write_infrakit_files(dir.path() / kInfrakitFiles, two);
  EXPECT_EQ(slurp(dir.path() / kInfrakitFiles).find("heldBack"), std::string::npos);
  // `held` still has {false, true} from the earlier read, so the result of two false values shows
  // that the reader overwrites what was in it.
  read_infrakit_files(dir.path() / kInfrakitFiles, held);
  EXPECT_EQ(held, (std::vector<bool>{false, false}));
}

TEST(StateFiles, BadContentIsAClearErrorNamingTheFile) {
  test::TempDir dir;
  // Entries are counted from 0: in [["a"], [1]] the first list is good, and the number in the
  // second makes the message name entry 1.
  const struct {
    const char* content;
    const char* fault;
  } cases[] = {
      {"", "not valid JSON"},
      {"[[\"a\"", "not valid JSON"},
      {"{}", "not a JSON list"},
      {"[\"a\"]", "entry 0 is not a list"},
      {"[[\"a\"], [1]]", "entry 1 holds a segment"},
  };
  for (const auto& c : cases) {
    touch(dir.path() / kLocalFiles, c.content);
    try {
      read_local_files(dir.path() / kLocalFiles);
      // Records a failure without leaving the loop, so the remaining rows still run. An exception
      // of another type is not caught below and fails the test.
      ADD_FAILURE() << "no error for " << c.content;
    } catch (const StateFileError& e) {
      EXPECT_NE(std::string(e.what()).find("local_files: "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
    }
  }
  // Well-formed JSON with the wrong shape is refused too: a folder record with nothing but a uuid,
  // then a document that is a number, then a "heldBack" that is text instead of true or false.
  touch(dir.path() / kInfrakitFolders, R"([{"uuid":"u"}])");
  EXPECT_THROW(read_infrakit_folders(dir.path() / kInfrakitFolders), StateFileError);
  touch(dir.path() / kInfrakitFiles, R"([{"document":1,"project":"p"}])");
  EXPECT_THROW(read_infrakit_files(dir.path() / kInfrakitFiles), StateFileError);
  touch(dir.path() / kInfrakitFiles, R"([{"document":{},"project":"p","heldBack":"yes"}])");
  EXPECT_THROW(read_infrakit_files(dir.path() / kInfrakitFiles), StateFileError);
  // A missing file throws as well, so it cannot be mistaken for an empty list.
  EXPECT_THROW(read_local_files(dir.path() / "missing"), StateFileError);
}

TEST(StateFiles, AFailedWriteLeavesTheOldFileWhole) {
  test::TempDir dir;
  const fs::path file = dir.path() / kLocalFiles;
  write_local_files(file, {{"a"}});
  const std::string before = slurp(file);
  // Writing through a path whose folder does not exist fails before anything is replaced.
  EXPECT_THROW(write_local_files(dir.path() / "gone" / kLocalFiles, {{"b"}}), std::system_error);
  // A folder in place of the target: the rename fails, the temporary file is cleaned up.
  fs::create_directory(dir.path() / "blocked");
  EXPECT_ANY_THROW(write_local_files(dir.path() / "blocked", {{"b"}}));
  EXPECT_EQ(slurp(file), before);
  // The folder listing shows what the failed writes left behind: no "gone" folder and no temporary
  // file beside the target. Its order is not specified, hence the sort.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"blocked", "local_files"}));
}

// ---------------------------------------------------------------------------------------
// Serial number sources

TEST(SerialNumber, SourcesInOrderSkippingBlankAndMissingOnes) {
  test::TempDir dir;
  const fs::path serial = dir.path() / "product_serial", id = dir.path() / "machine-id";
  const fs::path missing = dir.path() / "missing";
  touch(serial, "  8XK2 \n");
  touch(id, "0123abcd\n");
  touch(dir.path() / "blank", " \n\n");
  // Sources are tried from left to right, and one that is blank or missing passes the turn on. An
  // override of two spaces is blank, so the serial file decides: its "  8XK2 \n" is trimmed to
  // "8XK2" and its path is reported as the source. The last row has no usable source and gives no
  // value.
  const struct {
    std::string override_value;
    fs::path serial, id;
    std::optional<std::string> value;
    std::string source;
  } cases[] = {
      {"OVR-1", serial, id, "OVR-1", "ZARVO_SERIAL"},
      {"  ", serial, id, "8XK2", serial.string()},
      {"", dir.path() / "blank", id, "0123abcd", id.string()},
      {"", missing, id, "0123abcd", id.string()},
      {"", missing, dir.path() / "blank", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Without a value the error text is checked in place of the source; it has to contain
    // "missing", which is the name of the absent serial file in that row.
    const SerialNumber s = get_serial_number(SerialSources{c.override_value, c.serial, c.id});
    EXPECT_EQ(s.value, c.value) << c.serial;
    if (c.value) EXPECT_EQ(s.source, c.source);
    else EXPECT_NE(s.error.find("missing"), std::string::npos) << s.error;
  }
}

}  // namespace
}  // namespace zarvo
