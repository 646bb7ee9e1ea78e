// Cloud deletions reaching the PC: the merge and the deletion test on stored entries, and
// delFileInfrakitToLocal against the fake service over several passes, the cloud changed
// between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "download_phase/cloud_fixture.h"
#include "support/fault_env.h"
#include "sync/phases.h"
#include "sync/remote_deletions.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::at;
using test::kDevicePath;

// Exercises three things in turn: how document entries pile up as versions, how dated copies of
// PointsAndLines.xml are named and found, and how a pass turns "stored earlier, not listed now"
// into a local deletion. The fixture tests share a rhythm: fill cloud and PC, run the deletion
// step once so that the memory file exists, change the cloud, run it again, then look at the disk,
// the log and the memory file. The first run is essential, because a document that was never
// stored cannot be noticed as gone. Log lines are handed out once, so tests drain them just before
// the step they judge.
DocumentEntry entry(const std::string& folderPath, const std::string& name, const std::string& timestamp,
                    const std::string& project = "Site A") {
  // The uuid comes from the name alone, so two calls with the same name and different timestamps
  // give two versions of one document, not two documents.
  return {ordered_json{{"uuid", "u-" + name}, {"name", name}, {"folderPath", folderPath}, {"timestamp", timestamp}},
          project};
}

// Six entries go in and three are added. The reordered a.txt equals the stored one, and the second
// b.txt and the second resized entry repeat entries of the same batch, so the merge must compare
// with what it has just added as well as with what was there before.
TEST(StoredEntries, MergeAddsEveryNewVersionOnceWhateverTheKeyOrder) {
  std::vector<DocumentEntry> stored = {entry("/p", "a.txt", "t1")};
  // The same four fields and values as the stored entry, in another order. An ordered_json keeps
  // insertion order, and both its text and its equality depend on that order, so a plain
  // comparison would take this for a new version.
  DocumentEntry reordered{ordered_json{{"timestamp", "t1"}, {"folderPath", "/p"}, {"name", "a.txt"}, {"uuid", "u-a.txt"}},
                          "Site A"};
  DocumentEntry resized = entry("/p", "a.txt", "t1");
  resized.record["filesize"] = 7;
  merge_document_entries(stored, {reordered, entry("/p", "a.txt", "t2"), entry("/p", "b.txt", "t1"),
                                  entry("/p", "b.txt", "t1"), resized, resized});
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[1].record["timestamp"], "t2") << "a changed document gains an entry";
  EXPECT_EQ(stored[2].record["name"], "b.txt");
  EXPECT_EQ(stored[3].record["filesize"], 7) << "a change in any field is a new version";
}

TEST(StoredEntries, ArchiveNameFollowsTheLocalModificationTime) {
  EXPECT_EQ(archive_name(at(2024, 5, 3, 10, 15, 30), "PointsAndLines.xml"), "2024-05-03_10-15-30_PointsAndLines.xml");
  // Single-digit fields are padded to two digits. The names then have a fixed width up to the file
  // name, and sorting them as text sorts them by time.
  EXPECT_EQ(archive_name(at(2031, 1, 2, 3, 4, 5), "P.xml"), "2031-01-02_03-04-05_P.xml");
}

TEST(StoredEntries, ArchivedCopiesAreTheFilesOfTheArchiveNameOnly) {
  struct Case {
    const char* entry;
    bool copy;
  };
  // Each refused name breaks one part of the pattern: something after the file name, a letter
  // where a digit belongs, a hyphen where the underscore between date and time belongs, different
  // letter case, another file name, or no time stamp at all.
  const Case cases[] = {
      {"2024-05-03_10-15-30_PointsAndLines.xml", true},
      {"2024-05-03_10-15-30_PointsAndLines.xml.part", false},  // a copy still being written
      {"2024-05-03_10-15-3x_PointsAndLines.xml", false},
      {"2024-05-03-10-15-30_PointsAndLines.xml", false},
      {"2024-05-03_10-15-30_pointsandlines.xml", false},
      {"2024-05-03_10-15-30_Other.xml", false},
      {"PointsAndLines.xml", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_archived_copy_name(c.entry, "PointsAndLines.xml"), c.copy) << c.entry;

  test::TempDir dir;
  const fs::path file = dir.path() / "Trench" / "PointsAndLines.xml";
  // A _PAL folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(archived_copies(file).empty()) << "no _PAL folder yet";
  // The June copy is written before the May copy, so the order expected below is not the order of
  // creation.
  test::spit(dir.path() / "Trench" / "_PAL" / "2024-06-01_08-00-00_PointsAndLines.xml", "b");
  test::spit(dir.path() / "Trench" / "_PAL" / "2024-05-03_10-15-30_PointsAndLines.xml", "a");
  test::spit(dir.path() / "Trench" / "_PAL" / "2024-07-01_08-00-00_PointsAndLines.xml.part", "c");
  // The name fits the pattern completely, so this folder can be left out only by looking at the
  // type of the entry and not just at its name.
  fs::create_directory(dir.path() / "Trench" / "_PAL" / "2024-08-01_08-00-00_PointsAndLines.xml");
  std::error_code no_links;  // Wine, and Windows without the right to make links, have none
  // With the error_code argument a failure to make the link does not throw. The result is not
  // checked, since two copies are expected whether the link exists or not.
  fs::create_symlink(dir.path() / "Trench" / "_PAL" / "2024-05-03_10-15-30_PointsAndLines.xml",
                     dir.path() / "Trench" / "_PAL" / "2024-09-01_08-00-00_PointsAndLines.xml", no_links);
  const auto copies = archived_copies(file);
  ASSERT_EQ(copies.size(), 2u) << "files of the name only: no unfinished copy, folder or link";
  EXPECT_EQ(copies[0].filename(), "2024-05-03_10-15-30_PointsAndLines.xml") << "oldest first";
  EXPECT_EQ(copies[1].filename(), "2024-06-01_08-00-00_PointsAndLines.xml");
}

class RemoteDeletions : public test::CloudToPc {
 protected:
  // The deletion step on the current device tree, in the running pass.
  std::vector<DocumentEntry> deletion_step() { return delFileInfrakitToLocal(phase_pass(), device_tree(), "Site A"); }
  // Reads the memory back from disk, so the assertions see what a later pass would load and not
  // what the last step held in variables.
  std::vector<DocumentEntry> stored() { return read_infrakit_files(state_file(kInfrakitFiles)); }
  // Uses up the lines it reads: new_lines() returns what was logged since its last call, and lines
  // without the prefix are dropped here. A second call straight after finds nothing, so a test
  // that needs several prefixes should keep the result of new_lines() and search that.
  std::vector<std::string> lines_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : new_lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
};

// With no memory file the read fails. The step logs that as a warning, writes the fresh listing as
// the new memory and judges nothing, so stale.txt, which no stored entry names, stays.
TEST_F(RemoteDeletions, FirstPassStoresTheListingAndDeletesNothing) {
  add_doc("", "a.txt", "a");
  test::spit(local / "stale.txt", "s");  // a local file the cloud never had

  const auto listed = deletion_step();

  ASSERT_EQ(listed.size(), 1u);
  const auto warnings = lines_starting("WARNING - ");
  ASSERT_EQ(warnings.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message, after "cannot open", is left open.
  EXPECT_EQ(warnings[0].rfind("WARNING - Delete files: Error occurred. Local files will sync with Infrakit in the next "
                              "iteration. Error: cannot open ",
                              0),
            0u)
      << warnings[0];
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].record, listed[0].record);
  EXPECT_EQ(stored()[0].project, "Site A");
  EXPECT_TRUE(fs::exists(local / "stale.txt"));
}

TEST_F(RemoteDeletions, ADocumentDeletedInTheCloudGoesIntoTheBackupAreaOnce) {
  const std::string a = add_doc("Trench", "a.txt", "a");
  const std::string keep = add_doc("Trench", "keep.txt", "k");
  // The deletion step downloads nothing, so the local copies are put in place by hand.
  test::spit(local / "Trench" / "a.txt", "a");
  test::spit(local / "Trench" / "keep.txt", "k");
  deletion_step();
  // The new timestamp makes a second entry for keep.txt beside the first. With a.txt that gives
  // the three entries checked below, and shows later that a document with several versions is kept
  // with all of them.
  srv.update_document(keep, "changed", "2030-01-01T00:00:00Z");
  deletion_step();
  ASSERT_EQ(stored().size(), 3u) << "two versions of keep.txt and a.txt";

  srv.delete_document(a);
  new_lines();
  deletion_step();

  EXPECT_FALSE(fs::exists(local / "Trench" / "a.txt"));
  EXPECT_TRUE(fs::exists(local / "Trench" / "keep.txt"));
  const auto kept = test::entries_of(agent.settings.workdir / "backup" / "Site A" / "Trench");
  ASSERT_EQ(kept.size(), 1u);
  // A kept file gets a suffix after its own name and a dot, so the test matches the beginning and
  // then reads the content through the name it found.
  EXPECT_EQ(kept[0].rfind("a.txt.", 0), 0u) << kept[0];
  EXPECT_EQ(test::slurp(agent.settings.workdir / "backup" / "Site A" / "Trench" / kept[0]), "a");
  EXPECT_EQ(lines_starting("INFO - Deleted from Infrakit: "),
            std::vector<std::string>{"INFO - Deleted from Infrakit: " + kDevicePath + "/Trench/a.txt"});
  const auto left = stored();
  // The entry of a.txt is removed once its file has been moved, while both versions of keep.txt
  // remain. Were the entry left, the next pass would report the same deletion again.
  ASSERT_EQ(left.size(), 2u);
  for (const auto& e : left) EXPECT_EQ(e.record["name"], "keep.txt");

  // Gone from the memory as well: the next pass has nothing to say about it.
  deletion_step();
  EXPECT_TRUE(lines_starting("INFO - Deleted from Infrakit: ").empty());
}

// The user's edit is never taken away for a cloud deletion: a file changed on the PC since
// its last sync stays and goes up again as a new file; an unchanged one goes as before.
TEST_F(RemoteDeletions, ADeletedDocumentWhoseCopyChangedOnThePcStaysAndGoesUpAgain) {
  const std::string edited = add_doc("Trench", "edited.txt", "e");
  const std::string plain = add_doc("Trench", "plain.txt", "p");
  // The four extra documents bring the total to six, so deleting two is a third of them. That
  // stays below the share of more than half at which a pass is held back.
  for (const char* name : {"k1.txt", "k2.txt", "k3.txt", "k4.txt"}) add_doc("Trench", name, name);
  run_iteration(agent);
  run_iteration(agent);
  const fs::path file = local / "Trench" / "edited.txt";
  ASSERT_EQ(test::slurp(file), "e");
  test::spit(file, "edited on the PC");
  // The time is pushed 60 seconds on, so the file differs from its synced state in time as well as
  // in content, even if it was written within the same second as the download.
  set_file_times(file, modification_seconds(file) + 60);
  srv.delete_document(edited);
  srv.delete_document(plain);
  srv.clear_journal();
  new_lines();

  run_iteration(agent);

  EXPECT_EQ(test::slurp(file), "edited on the PC");
  EXPECT_FALSE(fs::exists(local / "Trench" / "plain.txt"));
  const auto kept = test::entries_of(agent.settings.workdir / "backup" / "Site A" / "Trench");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].rfind("plain.txt.", 0), 0u) << kept[0];
  const auto doc = srv.document_by_path(site, kDevicePath + "/Trench", "edited.txt");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->bytes, "edited on the PC");
}

// A file saved on the PC after a pass decided to take it away (a deletion of its document, a
// removal of its cloud folder) and before it was moved stays where it is, nothing of it goes
// to the backup area, and the next pass decides again with what it finds: nothing is reported
// falsely after that.
TEST_F(RemoteDeletions, AFileSavedBetweenTheDecisionAndTheMoveStaysForTheNextPass) {
  const std::string gone = add_doc("Trench", "plan.txt", "p");
  const std::string old = folder("Old");
  const std::string in_old = add_doc("Old", "1.txt", "1");
  for (const char* name : {"k1.txt", "k2.txt", "k3.txt", "k4.txt", "k5.txt"}) add_doc("Trench", name, name);
  run_iteration(agent);
  run_iteration(agent);
  const fs::path plan = local / "Trench" / "plan.txt";
  const fs::path old_dir = local / "Old";
  ASSERT_EQ(test::slurp(plan), "p");
  ASSERT_EQ(test::slurp(old_dir / "1.txt"), "1");

  struct Case {
    const char* about;
    std::function<void()> in_cloud;
    fs::path moved;      // what the pass takes away
    fs::path edited;     // the file saved just before the move
    std::string warning;
  };
  // The cases run in this order on the same PC and cloud. The first leaves plan.txt edited and
  // uploaded again, and the check after the loop relies on that.
  const Case cases[] = {
      {"a deletion", [&] { srv.delete_document(gone); }, plan, plan,
       "WARNING - conflict: " + plan.string() +
           " was changed on the PC after the deletion in Infrakit was seen: it is not deleted, the next pass decides"},
      {"a folder removal", [&] { srv.delete_folder(old); }, old_dir, old_dir / "1.txt",
       "WARNING - conflict: folder " + old_dir.string() +
           " was changed on the PC after its removal in the cloud was seen: it stays, the next pass decides"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.about);
    c.in_cloud();
    test::FaultEnv disk;
    // The callback writes the file at the moment the pass is about to move c.moved. That places
    // the edit after the decision and before the move, a gap that a write before or after
    // run_iteration could not hit.
    disk.before_moving(c.moved, [&] { test::spit(c.edited, "saved on the PC just now"); });
    agent.settings.backup_disk = &disk;
    new_lines();
    run_iteration(agent);
    // The settings hold a plain pointer to disk, which ends with this turn of the loop. It must
    // point to the system Env again before the further passes below, or they would use a destroyed
    // object.
    agent.settings.backup_disk = &Env::system();

    const auto lines = new_lines();
    EXPECT_EQ(test::slurp(c.edited), "saved on the PC just now");
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.warning), lines.end()) << c.warning;
    EXPECT_FALSE(fs::exists(agent.settings.workdir / "backup" / "Site A" / c.moved.lexically_relative(local).parent_path() /
                            c.moved.filename()))
        << "nothing kept of what stayed";
    for (const auto& l : lines) EXPECT_EQ(l.rfind("INFO - backup: kept ", 0), std::string::npos) << l;

    // The next pass decides with what is on the PC now: the edited file goes up again; the
    // folder, gone from the cloud, goes to the backup area whole, the edit named in its WARNING.
    run_iteration(agent);
    run_iteration(agent);
    const auto later = new_lines();
    for (const auto& l : later) EXPECT_EQ(l.find("conflict"), std::string::npos) << l;
    // The paths are equal for the single file and differ for the folder, where the edit is inside
    // what is moved. The file has to survive on the PC; the folder has to be found in the backup
    // area with the edit in it.
    if (c.moved == c.edited) {
      EXPECT_EQ(test::slurp(c.edited), "saved on the PC just now");
    } else {
      const auto kept = test::entries_of(agent.settings.workdir / "backup" / "Site A");
      const auto copy = std::find_if(kept.begin(), kept.end(), [](const std::string& n) { return n.rfind("Old.", 0) == 0; });
      ASSERT_NE(copy, kept.end());
      EXPECT_EQ(test::slurp(agent.settings.workdir / "backup" / "Site A" / *copy / "1.txt"), "saved on the PC just now");
      EXPECT_NE(std::find_if(later.begin(), later.end(),
                             [](const std::string& l) {
                               return l.rfind("WARNING - folder ", 0) == 0 && l.find("(1.txt)") != std::string::npos;
                             }),
                later.end())
          << "the edit is named";
    }
  }
  const auto doc = srv.document_by_path(site, kDevicePath + "/Trench", "plan.txt");
  ASSERT_TRUE(doc) << "the edit went up again";
  EXPECT_EQ(doc->bytes, "saved on the PC just now");
}

TEST_F(RemoteDeletions, ADeletedPointsAndLinesIsArchivedAndStays) {
  const std::string pal = add_doc("Trench", kPointsAndLines, "<points/>");
  const fs::path file = local / "Trench" / kPointsAndLines;
  // The local text differs from the cloud's, so the check of the archived copy shows that it was
  // made from the file on the PC.
  test::spit(file, "<points>local</points>");
  // The copy takes its name from this time: 10:15:30 on 3 May 2024 becomes
  // 2024-05-03_10-15-30_PointsAndLines.xml.
  test::set_mtime(file, at(2024, 5, 3, 10, 15, 30));
  deletion_step();
  srv.delete_document(pal);
  new_lines();

  deletion_step();

  EXPECT_EQ(test::slurp(file), "<points>local</points>");
  const fs::path copy = local / "Trench" / "_PAL" / "2024-05-03_10-15-30_PointsAndLines.xml";
  EXPECT_EQ(test::slurp(copy), "<points>local</points>");
  EXPECT_EQ(test::entries_of(local / "Trench" / "_PAL"), std::vector<std::string>{copy.filename().string()});
  const auto lines = new_lines();
  const std::vector<std::string> want = {
      "INFO - Deleted from Infrakit: " + kDevicePath + "/Trench/PointsAndLines.xml",
      "INFO - making new dir: " + (local / "Trench" / "_PAL").string(),
      "INFO - COPY _PAL: " + (local / "Trench").string() + std::string(1, fs::path::preferred_separator),
  };
  // std::search finds the wanted lines only as one unbroken run in this order: the deletion is
  // reported, the folder is made, then the copy is logged. Another line logged between them would
  // fail the test.
  EXPECT_NE(std::search(lines.begin(), lines.end(), want.begin(), want.end()), lines.end())
      << ::testing::PrintToString(lines);
}

TEST_F(RemoteDeletions, OtherProjectsEntriesAreKeptAndLeftAlone) {
  add_doc("", "a.txt", "a");
  deletion_step();
  std::vector<DocumentEntry> with_other = stored();
  // This entry lies in the same cloud folder that the step lists for Site A, and b.txt is not in
  // that listing. Its project is all that keeps it from being judged deleted, which would take the
  // local b.txt with it.
  with_other.push_back(entry(kDevicePath, "b.txt", "2024-01-01T00:00:00Z", "Site B"));
  write_infrakit_files(state_file(kInfrakitFiles), with_other);
  test::spit(local / "b.txt", "same name in this project");

  deletion_step();

  EXPECT_TRUE(fs::exists(local / "b.txt"));
  const auto left = stored();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[1].project, "Site B");
}

TEST_F(RemoteDeletions, AWholeCloudFolderDeletedIsLeftToTheFolderWalk) {
  const std::string old = folder("Old");
  add_doc("Old", "1.txt", "1");
  test::spit(local / "Old" / "1.txt", "1");
  deletion_step();
  srv.delete_folder(old);

  deletion_step();  // Old is no longer in the device tree: no listing of it, no evidence

  EXPECT_EQ(test::slurp(local / "Old" / "1.txt"), "1");
  ASSERT_EQ(stored().size(), 1u) << "kept while the local folder is there";

  fs::remove_all(local / "Old");
  // The entry is dropped only now, when neither the cloud listing nor the PC has the folder. Until
  // then it is kept, although the folder's documents could not be judged.
  deletion_step();
  EXPECT_TRUE(stored().empty()) << "forgotten once the folder is gone on the PC too";
}

TEST_F(RemoteDeletions, ASerialOrUserChangeDeletesNothing) {
  add_doc("Trench", "t.txt", "t");
  test::spit(local / "Trench" / "t.txt", "t");
  deletion_step();
  const struct {
    const char* what;
    std::string user, sn;
  } cases[] = {{"serial number changed", "op1", "4712"}, {"user changed", "op2", "4711"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    agent.session.username = c.user;
    agent.session.sn = c.sn;
    // The device folder is named user_serial, so the two cases look at op1_4712 and op2_4711. Each
    // is another folder than the one that holds t.txt, and a listing of it says nothing about the
    // stored document.
    srv.ensure_folder_path(site, "/00 ZARVO-PILOT-DATA/" + c.user + "_" + c.sn);
    auto listing = getFolders(net(), site, agent.settings.baseUrl, hed, "project", c.sn, false);
    ASSERT_TRUE(listing);
    new_lines();

    delFileInfrakitToLocal(phase_pass(), device_tree_listing(*listing, c.sn), "Site A");

    EXPECT_EQ(test::slurp(local / "Trench" / "t.txt"), "t");
    EXPECT_TRUE(lines_starting("INFO - Deleted from Infrakit: ").empty());
    ASSERT_EQ(stored().size(), 1u) << "the old device folder's memory stays";
  }
}

TEST_F(RemoteDeletions, AFailedListingDeletesNothingAndKeepsTheMemoryForALaterPass) {
  const struct {
    const char* what;
    fake::Fault fault;
  } cases[] = {
      {"listing not JSON", fake::Fault::not_json("GET /v1/folder/{uuid}/documents")},
      {"listing of the second folder refused", fake::Fault::answer("GET /v1/folder/{uuid}/documents", 503, "{}").nth(2)},
      {"connection closed", fake::Fault::close("GET /v1/folder/{uuid}/documents").repeat(2)},
  };
  // In the second case one folder is listed before the next one is refused, so the step holds part
  // of a listing. It must not act on that part, because a folder that was never listed looks the
  // same as one whose documents are gone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string gone = add_doc("", "gone.txt", "g");
    add_doc("Trench", "here.txt", "h");
    test::spit(local / "gone.txt", "g");
    deletion_step();
    // The file is kept as text and compared byte for byte, so even a rewrite with the same entries
    // in another form would be noticed.
    const std::string memory = test::slurp(state_file(kInfrakitFiles));
    srv.delete_document(gone);
    srv.add_fault(c.fault);
    // Each case begins without a memory file, so the step above has already logged a "cannot open"
    // warning with the very prefix counted below. It has to be drained, or the count would be two.
    new_lines();

    deletion_step();

    const auto warnings = lines_starting("WARNING - Delete files: Error occurred. Local files will sync with "
                                         "Infrakit in the next iteration. Error: ");
    EXPECT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(fs::exists(local / "gone.txt")) << "no deletion on the strength of a failed pass";
    EXPECT_EQ(test::slurp(state_file(kInfrakitFiles)), memory) << "the memory stays as it was";

    // The next pass that lists everything carries the deletion out.
    srv.clear_faults();
    deletion_step();
    EXPECT_FALSE(fs::exists(local / "gone.txt"));

    for (const auto& d : srv.documents(device)) srv.delete_document(d.uuid);
    for (const auto& d : srv.documents(folder("Trench"))) srv.delete_document(d.uuid);
    // Without the memory file the next case starts as a first pass. An entry left from this case
    // would otherwise count as a document gone from the cloud.
    fs::remove(state_file(kInfrakitFiles));
  }
}

TEST_F(RemoteDeletions, AnUnreadableMemoryIsStartedAfreshFromTheListing) {
  add_doc("", "a.txt", "a");
  test::spit(local / "a.txt", "a");
  // The text breaks off in the middle of an object. An unreadable memory is handled like an absent
  // one: a warning, a new memory from the listing, and no deletion in that pass.
  test::spit(state_file(kInfrakitFiles), "[{\"document\": ");
  new_lines();

  deletion_step();

  const auto warnings = lines_starting("WARNING - Delete files: Error occurred. ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("infrakit_files: not valid JSON"), std::string::npos) << warnings[0];
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_TRUE(fs::exists(local / "a.txt"));
}

TEST_F(RemoteDeletions, NothingIsDeletedThroughALinkOrOutsideTheDataRoot) {
  const fs::path outside = agent.settings.workdir / "outside";
  test::spit(outside / "t.txt", "precious");
  add_doc("Trench", "t.txt", "t");
  deletion_step();
  // The local path Trench/t.txt now leads through the link to the file in outside. The deletion in
  // the cloud names exactly that path, so following the link would move a file that is not under
  // the data root.
  fs::create_directory_symlink(outside, local / "Trench");
  srv.delete_document(srv.documents(folder("Trench")).at(0).uuid);
  new_lines();

  deletion_step();

  EXPECT_EQ(test::slurp(outside / "t.txt"), "precious");
  EXPECT_TRUE(fs::is_symlink(local / "Trench"));
  EXPECT_EQ(lines_starting("WARNING - Delete files: ").size(), 1u);
}

TEST_F(RemoteDeletions, AFileThatCannotBeKeptStaysAndIsDeletedInALaterPass) {
  // With two more documents stored, the one deletion is a third of the synced files and does not
  // run into the mass-deletion guard.
  add_doc("", "keep1.txt", "1");
  add_doc("", "keep2.txt", "2");
  const std::string gone = add_doc("", "gone.txt", "g");
  test::spit(local / "gone.txt", "g");
  deletion_step();
  srv.delete_document(gone);
  // A plain file where the backup folder belongs makes it impossible to create any folder below
  // it, so the move fails before gone.txt is touched.
  test::spit(agent.settings.workdir / "backup", "not a folder");  // no copy can be kept
  new_lines();

  deletion_step();

  EXPECT_EQ(test::slurp(local / "gone.txt"), "g") << "nothing is destroyed without a copy";
  EXPECT_EQ(lines_starting("WARNING - Delete files: Error occurred. Local files will sync with Infrakit in the next "
                           "iteration. Error: cannot delete ")
                .size(),
            1u);
  bool remembered = false;
  for (const auto& e : stored()) remembered = remembered || e.record["name"] == "gone.txt";
  // The entry is the only record that this deletion is still due. If it were dropped after the
  // failed move, no later pass would find the document gone, and the local file would stay for
  // good.
  EXPECT_TRUE(remembered) << "kept in the memory to be tried again";

  fs::remove(agent.settings.workdir / "backup");
  deletion_step();
  EXPECT_FALSE(fs::exists(local / "gone.txt"));
  for (const auto& e : stored()) EXPECT_NE(e.record["name"], "gone.txt");
}

TEST_F(RemoteDeletions, AMassDeletionIsHeldBackUntilAllowed) {
  std::vector<std::string> docs;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    docs.push_back(add_doc("Trench", name, "x"));
    test::spit(local / "Trench" / name, "x");
  }
  deletion_step();
  for (int i = 0; i < 3; ++i) srv.delete_document(docs[i]);
  new_lines();
  const std::size_t notified = log.notifications().size();

  deletion_step();  // three of four: more than half

  for (int i = 0; i < 4; ++i) EXPECT_TRUE(fs::exists(local / "Trench" / ("f" + std::to_string(i) + ".txt")));
  EXPECT_EQ(lines_starting("WARNING - mass deletion held back: this pass would delete 3 of the 4 synced files").size(),
            1u);
  EXPECT_EQ(agent.memory.deletions.held_back, 3);
  EXPECT_EQ(stored().size(), 4u) << "pending in the memory";
  // The confirmation names the files whose deletion waits, and only those.
  auto held_files = agent.memory.deletions.files();
  std::sort(held_files.begin(), held_files.end());
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) expected.push_back((local / "Trench" / ("f" + std::to_string(i) + ".txt")).string());
  EXPECT_EQ(held_files, expected);

  EXPECT_EQ(log.notifications().size(), notified + 1);

  new_pass();
  deletion_step();  // still held: the count stays, no second notification is due
  EXPECT_EQ(agent.memory.deletions.held_back, 3);
  EXPECT_EQ(log.notifications().size(), notified + 1);
  EXPECT_TRUE(fs::exists(local / "Trench" / "f0.txt"));

  agent.memory.deletions.allowed = true;
  new_pass();
  deletion_step();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(local / "Trench" / ("f" + std::to_string(i) + ".txt")));
  EXPECT_TRUE(fs::exists(local / "Trench" / "f3.txt"));
  EXPECT_EQ(agent.memory.deletions.held_back, 0);
  // The permission is used up by the pass that applies it, so a later mass deletion has to be
  // allowed anew.
  EXPECT_FALSE(agent.memory.deletions.allowed);
  EXPECT_TRUE(agent.memory.deletions.files().empty());
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(RemoteDeletions, HeldBackDeletionsStayHeldWhateverLaterCountsSayUntilAllowed) {
  std::vector<std::string> docs;
  auto file = [&](int i) { return local / "Trench" / ("f" + std::to_string(i) + ".txt"); };
  for (int i = 0; i < 4; ++i) {
    docs.push_back(add_doc("Trench", "f" + std::to_string(i) + ".txt", "x"));
    test::spit(file(i), "x");
  }
  deletion_step();
  for (int i = 0; i < 3; ++i) srv.delete_document(docs[i]);
  deletion_step();  // three of four: held back
  ASSERT_EQ(agent.memory.deletions.held_back, 3);

  // Four new files went up meanwhile: three of eight would pass the guard, but these three
  // were held back already.
  for (int i = 4; i < 8; ++i) {
    docs.push_back(add_doc("Trench", "f" + std::to_string(i) + ".txt", "x"));
    test::spit(file(i), "x");
  }
  const std::size_t notified = log.notifications().size();
  new_pass();
  new_lines();
  deletion_step();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(fs::exists(file(i))) << i;
  // The message gives a different reason from the first one. Three of eight is 37.5 percent and
  // under the limit, so it is the earlier hold that keeps these files, not the present count.
  EXPECT_EQ(lines_starting("WARNING - mass deletion held back: 3 deletions of project Site A held back in an earlier "
                           "pass stay until they are allowed")
                .size(),
            1u);
  EXPECT_EQ(agent.memory.deletions.held_back, 3);
  EXPECT_EQ(log.notifications().size(), notified);

  // A restart forgets the count in memory, not the held-back deletions: they are marked in
  // the memory file, and the count comes back (with its notification).
  agent.memory.deletions.held_back = 0;
  new_pass();
  deletion_step();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(file(i))) << i;
  EXPECT_EQ(agent.memory.deletions.held_back, 3);
  EXPECT_EQ(log.notifications().size(), notified + 1);
  std::size_t marked = 0;
  {
    // The mark is read from the raw JSON, where it stands beside the document in each held entry.
    // An entry without the field counts as not held.
    const auto doc = ordered_json::parse(test::slurp(state_file(kInfrakitFiles)));
    for (const auto& e : doc) marked += e.value("heldBack", false) ? 1 : 0;
  }
  EXPECT_EQ(marked, 3u);

  // A new deletion that is no mass deletion goes as before; the held ones still wait.
  srv.delete_document(docs[7]);
  new_pass();
  deletion_step();
  EXPECT_FALSE(fs::exists(file(7)));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(file(i))) << i;
  EXPECT_EQ(agent.memory.deletions.held_back, 3);

  // A held file that is back in the cloud (changed on the PC and uploaded as new) waits for
  // nothing any more: deleted again later, the guard judges it afresh.
  docs[0] = add_doc("Trench", "f0.txt", "x2");
  new_pass();
  deletion_step();
  EXPECT_EQ(agent.memory.deletions.held_back, 2);
  srv.delete_document(docs[0]);
  new_pass();
  deletion_step();
  // Deleted a second time, f0.txt is judged as a single new deletion and goes at once, while
  // f1.txt and f2.txt keep the count at two.
  EXPECT_FALSE(fs::exists(file(0)));
  EXPECT_EQ(agent.memory.deletions.held_back, 2);

  // "Allow N": the held ones go, into the backup area.
  agent.memory.deletions.allowed = true;
  new_pass();
  new_lines();
  deletion_step();
  EXPECT_EQ(lines_starting("INFO - applying 2 allowed deletions in project Site A").size(), 1u);
  for (int i = 1; i < 3; ++i) EXPECT_FALSE(fs::exists(file(i))) << i;
  for (int i = 3; i < 7; ++i) EXPECT_TRUE(fs::exists(file(i))) << i;
  const auto kept = test::entries_of(agent.settings.workdir / "backup" / "Site A" / "Trench");
  EXPECT_EQ(kept.size(), 4u) << "f7, f0, f1 and f2";
  EXPECT_EQ(agent.memory.deletions.held_back, 0);
  for (const auto& e : stored()) EXPECT_NE(e.record["name"], "f1.txt");
  // No entry may keep the mark after the allowed pass, or a later pass would count it as held back
  // again.
  EXPECT_EQ(test::slurp(state_file(kInfrakitFiles)).find("heldBack"), std::string::npos);
}

}  // namespace
}  // namespace zarvo
