// The folder walk after the download phase: local folders found in the cloud, deleted or
// renamed there since the last walk, or new; the removal into the backup area, a removal
// that fails or is held back; names kept for the cloud, NFC twins and names too long; the
// failure handler. Against the fake service over TLS, mostly over whole iterations.
#include <gtest/gtest.h>

#include <map>

#include "download_phase/cloud_fixture.h"
#include "sync/folder_walk.h"
#include "sync/phases.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::kDevicePath;

void make_readonly(const fs::path& p) {
  fs::permissions(p, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

// ---------------------------------------------------------------------------------------
// The walk

class FolderWalk : public test::CloudToPc {
 protected:
  // infrakit_folders as this project's walk writes it, from the listing as it is now.
  Folders known_now() {
    write_folder_listing(agent.settings.workdir,
                         *getFolders(net(), site, agent.settings.baseUrl, hed, "project", "4711", false), site);
    return read_infrakit_folders(state_file(kInfrakitFolders));
  }
  std::vector<PathSegments> folder_scan() { return getFoldersLocal(local); }

  Folders download_step(const Folders& known) {
    return downloadFromInfrakit_yield(phase_pass(), device_tree(), local_files, known, project(), folder_scan());
  }

  std::vector<std::string> created() {
    std::vector<std::string> out;
    for (const auto& e : srv.journal("POST /v1/folder")) out.push_back(query_value(e, "name"));
    return out;
  }
};

TEST_F(FolderWalk, ANewLocalTreeIsCreatedInTheCloudParentFirst) {
  fs::create_directories(local / "Trench" / "Plans");
  srv.clear_journal();

  const Folders after = download_step({});

  const auto trench = srv.folder_by_path(site, kDevicePath + "/Trench");
  const auto plans = srv.folder_by_path(site, kDevicePath + "/Trench/Plans");
  ASSERT_TRUE(trench && plans);
  EXPECT_EQ(trench->parent_uuid, device);
  EXPECT_EQ(plans->parent_uuid, trench->uuid);

  // The listing is read at the start of the walk (this step was given no listing of the
  // pass) and once after the walk because it created folders: each creation's answer is
  // applied to the listing, so no read follows a single creation, and none a local folder
  // that changed nothing in the cloud.
  std::vector<std::string> calls;
  for (const auto& e : srv.journal())
    if (e.endpoint == "POST /v1/folder" || e.endpoint == "GET /v1/project/{uuid}/folders")
      calls.push_back(e.endpoint == "POST /v1/folder" ? query_value(e, "name") : "list");
  EXPECT_EQ(calls, (std::vector<std::string>{"list",    // device tree (fixture)
                                             "list",    // the walk's start
                                             "Trench",  // Trench
                                             "Plans",   // Trench\Plans: Trench found in the applied answer
                                             "list"}));  // after the creations: the step's result
  EXPECT_TRUE(log.contains("INFO - New folder to upload: 'Trench' (path: " + (local / "Trench").string() +
                           ") current_parent_uuid: " + device));
  EXPECT_TRUE(log.contains("INFO - New folder to upload: 'Plans' (path: " + (local / "Trench" / "Plans").string() +
                           ") current_parent_uuid: " + trench->uuid));

  // The state file holds the last listing, marked with the project; the result is unmarked.
  const Folders stored = read_infrakit_folders(state_file(kInfrakitFolders));
  bool has_plans = false;
  for (const auto& r : stored) {
    EXPECT_EQ(r.value(kListingProjectKey, ""), site);
    has_plans = has_plans || r["uuid"] == plans->uuid;
  }
  EXPECT_TRUE(has_plans);
  ASSERT_EQ(after.size(), stored.size());
  for (const auto& r : after) EXPECT_FALSE(r.contains(kListingProjectKey));

  // A second walk finds everything and creates nothing.
  srv.clear_journal();
  download_step(read_infrakit_folders(state_file(kInfrakitFolders)));
  EXPECT_TRUE(created().empty());
}

TEST_F(FolderWalk, AnUnchangedTreeIsReadOnceWhateverItsSize) {
  for (int i = 0; i < 30; ++i) {
    const std::string name = "F" + std::to_string(i);
    fs::create_directories(local / name);
    srv.ensure_folder_path(site, kDevicePath + "/" + name);
  }
  const Folders known = known_now();
  srv.clear_journal();

  download_step(known);

  // The fixture's device tree, one read when the walk starts and the step's own result: not
  // one per local folder.
  EXPECT_EQ(srv.journal("GET /v1/project/{uuid}/folders").size(), 3u);
  EXPECT_TRUE(srv.journal("POST /v1/folder").empty());
  const Folders stored = read_infrakit_folders(state_file(kInfrakitFolders));
  EXPECT_EQ(stored.size(), known.size());
}

TEST_F(FolderWalk, ACloudFolderDeletedSinceTheLastWalkGoesIntoTheBackupAreaOnce) {
  const std::string old = folder("Trench/Old");
  add_doc("Trench/Old", "o.txt", "o");
  add_doc("Trench", "t1.txt", "1");  // synced files elsewhere: the removal is no mass deletion
  add_doc("Trench", "t2.txt", "2");
  iterate();
  iterate();  // the first iteration rebuilt the state files; this one is a regular walk
  ASSERT_EQ(test::slurp(local / "Trench" / "Old" / "o.txt"), "o");
  // Local additions the cloud never saw, one of them read-only.
  test::spit(local / "Trench" / "Old" / "ro.txt", "r");
  test::spit(local / "Trench" / "Old" / "Deep" / "d.txt", "d");
  make_readonly(local / "Trench" / "Old" / "ro.txt");

  srv.delete_folder(old);
  srv.clear_journal();
  new_lines();
  log.notifications();
  iterate();

  const fs::path l = local / "Trench" / "Old";
  EXPECT_FALSE(fs::exists(l));
  EXPECT_TRUE(fs::is_directory(local / "Trench"));
  const auto lines = new_lines();
  const auto found = std::find(lines.begin(), lines.end(),
                               "INFO - Folder 'Old' (path: " + l.string() +
                                   ") was founded in LOCAL_INFRAKIT_FOLDERS, but is not on the server. It will be "
                                   "deleted from local path!'.");
  EXPECT_NE(std::find(found, lines.end(), "INFO - Folder '" + l.string() + "' and its contents deleted successfully."),
            lines.end())
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(created().empty());

  // Everything is kept in the backup area; the user's own files are named where they are.
  const auto kept = test::entries_of(agent.settings.workdir / "backup" / "Site A" / "Trench");
  ASSERT_EQ(kept.size(), 1u);
  const fs::path copy = agent.settings.workdir / "backup" / "Site A" / "Trench" / kept[0];
  EXPECT_EQ(test::slurp(copy / "o.txt"), "o");
  EXPECT_EQ(test::slurp(copy / "ro.txt"), "r");
  EXPECT_EQ(test::slurp(copy / "Deep" / "d.txt"), "d");
  std::vector<std::string> warnings;
  for (const auto& line : lines)
    if (line.rfind("WARNING - folder " + l.string() + " was removed in the cloud while it held 2 file(s)", 0) == 0)
      warnings.push_back(line);
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(lines);
  // The kept files by their paths below the folder, with the system's separator.
  const std::string kept_names = "(" + fs::path("Deep/d.txt").make_preferred().string() + ", ro.txt)";
  EXPECT_NE(warnings[0].find(kept_names), std::string::npos) << "not o.txt, which the cloud held";
  EXPECT_NE(warnings[0].find(copy.string()), std::string::npos);
  const auto notes = log.notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find(copy.string()), std::string::npos) << notes[0];

  // Neither in the cloud nor on the PC any more: the next iteration has nothing to do for it.
  srv.clear_journal();
  new_lines();
  iterate();
  for (const auto& line : new_lines()) EXPECT_EQ(line.find("Old"), std::string::npos) << line;
  EXPECT_TRUE(created().empty());
}

// A synced file edited on the PC since its last sync is the user's work as much as a file the
// cloud never had: the removal names it, and leaves an unchanged synced file unnamed.
TEST_F(FolderWalk, ARemovedFolderNamesTheSyncedFilesEditedOnThePc) {
  const std::string old = folder("Trench/Old");
  add_doc("Trench/Old", "o.txt", "o");
  add_doc("Trench/Old", "e.txt", "e");
  add_doc("Trench", "t1.txt", "1");
  add_doc("Trench", "t2.txt", "2");
  add_doc("Trench", "t3.txt", "3");
  iterate();
  iterate();
  const fs::path l = local / "Trench" / "Old";
  ASSERT_EQ(test::slurp(l / "e.txt"), "e");
  test::spit(l / "e.txt", "edited on the PC");
  set_file_times(l / "e.txt", modification_seconds(l / "o.txt") + 60);

  srv.delete_folder(old);
  new_lines();
  log.notifications();
  iterate();

  EXPECT_FALSE(fs::exists(l));
  std::vector<std::string> warnings;
  for (const auto& line : new_lines())
    if (line.rfind("WARNING - folder " + l.string() + " was removed in the cloud while it held ", 0) == 0)
      warnings.push_back(line);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("held 1 file(s) the cloud never had or that changed on the PC since the last sync (e.txt)"),
            std::string::npos)
      << warnings[0];
  const auto notes = log.notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("1 file(s) of yours"), std::string::npos) << notes[0];
}

TEST_F(FolderWalk, ARemovalThatFailsIsTriedAgainAndTheFolderIsNeverCreatedAnew) {
  const std::string old = folder("Trench/Old");
  add_doc("Trench/Old", "o.txt", "o");
  add_doc("Trench", "t1.txt", "1");
  add_doc("Trench", "t2.txt", "2");
  iterate();
  iterate();
  test::spit(local / "Trench" / "Old" / "mine.txt", "m");
  srv.delete_folder(old);
  // No copy can be kept (the backup area cannot be made): nothing may be taken away.
  test::spit(agent.settings.workdir / "backup", "not a folder");
  const fs::path l = local / "Trench" / "Old";

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    srv.clear_journal();
    new_lines();
    iterate();
    EXPECT_EQ(test::slurp(l / "mine.txt"), "m");
    EXPECT_TRUE(log.contains("ERROR - Error: it could not be moved into the backup area. Could not delete folder '" +
                             l.string() + "'."));
    EXPECT_TRUE(created().empty()) << "the folder whose removal failed is not created in the cloud again";
    EXPECT_TRUE(srv.journal("POST /v1/upload").empty() && srv.journal("PUT storage").empty())
        << "nor are its files uploaded";
    bool known = false;
    for (const auto& r : read_infrakit_folders(state_file(kInfrakitFolders))) known = known || r["uuid"] == old;
    EXPECT_TRUE(known) << "the folder stays in the known listing until its removal succeeded";
  }

  fs::remove(agent.settings.workdir / "backup");
  iterate();
  EXPECT_FALSE(fs::exists(l));
  EXPECT_TRUE(created().empty());
}

TEST_F(FolderWalk, ACloudRenameBecomesALocalRename) {
  const std::string old = folder("Trench/Old");
  add_doc("Trench/Old", "o.txt", "o");
  iterate();
  iterate();
  test::spit(local / "Trench" / "Old" / "new.txt", "the user's new file");
  srv.rename_folder(old, "Older");
  srv.clear_journal();
  new_lines();

  iterate();

  EXPECT_FALSE(fs::exists(local / "Trench" / "Old"));
  EXPECT_EQ(test::slurp(local / "Trench" / "Older" / "new.txt"), "the user's new file");
  EXPECT_EQ(test::slurp(local / "Trench" / "Older" / "o.txt"), "o");
  EXPECT_TRUE(log.contains("INFO - Folder '" + (local / "Trench" / "Old").string() +
                           "' was renamed in the cloud: renamed to '" + (local / "Trench" / "Older").string() + "'"));
  EXPECT_FALSE(fs::exists(agent.settings.workdir / "backup")) << "nothing had to be kept";
  EXPECT_TRUE(created().empty());

  iterate();  // the new file goes up into the renamed folder
  bool up = false;
  for (const auto& d : srv.documents(old)) up = up || d.name == "new.txt";
  EXPECT_TRUE(up);
  EXPECT_TRUE(created().empty());
}

// The files' sync records go along with the rename: a synced file edited on the PC at the same
// size goes up from the new path, with no comparison and no conflict.
TEST_F(FolderWalk, ACloudRenameTakesTheRecordsAlong) {
  const std::string old = folder("Trench/Old");
  add_doc("Trench/Old", "o.txt", "level 1\n");
  iterate();
  iterate();
  const fs::path before = local / "Trench" / "Old" / "o.txt";
  test::spit(before, "level 2\n");
  set_file_times(before, modification_seconds(before) + 30);
  srv.rename_folder(old, "Older");
  srv.clear_journal();
  new_lines();

  iterate();

  EXPECT_EQ(test::slurp(local / "Trench" / "Older" / "o.txt"), "level 2\n");
  const auto up = srv.document_by_path(site, test::kDevicePath + "/Trench/Older", "o.txt");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->bytes, "level 2\n") << "the edit went up";
  EXPECT_TRUE(srv.journal("POST /v1/document/{uuid}/async-download").empty());
  for (const auto& line : new_lines()) EXPECT_EQ(line.find("conflict"), std::string::npos) << line;
  bool moved = false, stale = false;
  for (const auto& r : read_sync_records(state_file(kSyncRecord))) {
    moved = moved || r.path == rules::Segments{"Trench", "Older", "o.txt"};
    stale = stale || r.path == rules::Segments{"Trench", "Old", "o.txt"};
  }
  EXPECT_TRUE(moved);
  EXPECT_FALSE(stale);
}

TEST_F(FolderWalk, NamesKeptForTheCloudAreNeverCreatedThere) {
  fs::create_directories(local / "_trash");
  fs::create_directories(local / "Trench" / "_trash" / "inner");
  fs::create_directories(local / "00 ZARVO-PILOT-DATA");
  folder("Trench");
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    srv.clear_journal();
    new_lines();
    iterate();
    EXPECT_TRUE(created().empty()) << ::testing::PrintToString(created());
    std::size_t warnings = 0;
    for (const auto& line : new_lines())
      warnings += line.rfind("WARNING - local folder ", 0) == 0 &&
                  line.find("is not created in the cloud") != std::string::npos;
    EXPECT_EQ(warnings, 3u) << "one per folder and pass";
  }
}

TEST_F(FolderWalk, AnNfdCloudFolderAndItsNfcTwinOnThePcAreOne) {
  const std::string nfd = "Su\u0308d", nfc = "S\u00fcd";
  folder(nfd);
  folder(nfd + "/Pla\u0308ne");
  fs::create_directories(local / nfc / "Pl\u00e4ne");
  srv.clear_journal();

  iterate();
  iterate();

  EXPECT_TRUE(created().empty()) << ::testing::PrintToString(created());
}

TEST_F(FolderWalk, ACloudFolderNameTooLongForThePcStopsNothing) {
  const std::string long_name(300, 'L');
  folder(long_name);
  folder("Trench/" + long_name);
  fs::create_directories(local / "Local");

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    new_lines();
    iterate();
    const auto lines = new_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO - end of sync"), lines.end())
        << ::testing::PrintToString(lines);
    std::size_t warnings = 0;
    for (const auto& line : lines) warnings += line.find("\"" + long_name + "\"") != std::string::npos &&
                                               line.rfind("WARNING - ", 0) == 0;
    EXPECT_EQ(warnings, 1u) << "one WARNING per name and pass";
  }
  EXPECT_TRUE(srv.folder_by_path(site, kDevicePath + "/Local"));
}

TEST_F(FolderWalk, AMassRemovalIsHeldBackUntilAllowed) {
  const std::string old = folder("Old");
  for (int i = 0; i < 3; ++i) add_doc("Old", "f" + std::to_string(i) + ".txt", "x");
  add_doc("Trench", "t.txt", "t");
  iterate();
  iterate();
  srv.delete_folder(old);

  iterate();
  EXPECT_EQ(test::entries_of(local / "Old").size(), 3u) << "three of four synced files: held back";
  EXPECT_EQ(agent.memory.deletions.held_back, 3);
  EXPECT_TRUE(created().empty());

  // Four new files in the cloud: three of eight would pass the guard, but this removal was
  // held back already, and stays so (marked in infrakit_folders) until it is allowed.
  for (int i = 0; i < 4; ++i) add_doc("Trench", "n" + std::to_string(i) + ".txt", "n");
  iterate();
  iterate();
  EXPECT_EQ(test::entries_of(local / "Old").size(), 3u) << "held back in an earlier pass";
  EXPECT_EQ(agent.memory.deletions.held_back, 3);
  EXPECT_NE(test::slurp(state_file(kInfrakitFolders)).find("\"heldBack\":true"), std::string::npos);

  agent.memory.deletions.allowed = true;
  iterate();
  EXPECT_FALSE(fs::exists(local / "Old"));
  EXPECT_EQ(agent.memory.deletions.held_back, 0);
  EXPECT_FALSE(agent.memory.deletions.allowed);
  EXPECT_TRUE(created().empty());
}

TEST_F(FolderWalk, WithoutThisProjectsKnownListingNothingIsDeleted) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"infrakit_folders missing", [this] { fs::remove(state_file(kInfrakitFolders)); }},
      {"infrakit_folders of another project",
       [this] {
         Folders other = read_infrakit_folders(state_file(kInfrakitFolders));
         for (auto& r : other) r[kListingProjectKey] = "another-project";
         write_infrakit_folders(state_file(kInfrakitFolders), other);
       }},
      {"infrakit_folders without a project mark",
       [this] {
         Folders bare = read_infrakit_folders(state_file(kInfrakitFolders));
         for (auto& r : bare) r.erase(kListingProjectKey);
         write_infrakit_folders(state_file(kInfrakitFolders), bare);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string old = folder("Trench/Old");
    iterate();
    iterate();
    ASSERT_TRUE(fs::is_directory(local / "Trench" / "Old"));
    srv.delete_folder(old);
    c.spoil();
    srv.clear_journal();

    iterate();

    EXPECT_TRUE(fs::is_directory(local / "Trench" / "Old"));
    EXPECT_EQ(created(), std::vector<std::string>{"Old"}) << "a folder the walk cannot place is created";
    srv.delete_folder(srv.folder_by_path(site, kDevicePath + "/Trench/Old")->uuid);
    fs::remove_all(local / "Trench" / "Old");
  }
}

TEST_F(FolderWalk, AFailureOfTheServiceEndsTheWalkAndIsPassedOn) {
  struct Case {
    const char* what;
    fake::Fault fault;
    std::string line_start;
    bool written;  // infrakit_folders was written for the project folder before the failure
  };
  const std::vector<Case> cases = {
      {"folder creation refused", fake::Fault::answer("POST /v1/folder", 400, R"({"message":"bad name"})"),
       "ERROR - Error processing API call: HTTP status 400", true},
      {"creation answer without uuid", fake::Fault::answer("POST /v1/folder", 200, R"({"name":"New"})"),
       "ERROR - Unexpected error: field \"uuid\" missing", true},
      {"connection closed", fake::Fault::close("POST /v1/folder").repeat(2), "ERROR - Error processing API call: ", true},
      {"listing status false",
       fake::Fault::answer("GET /v1/project/{uuid}/folders", 200, R"({"status":false,"folders":[]})"),
       "ERROR - Unexpected error: folder listing of project Site A: empty", false},
  };
  fs::create_directories(local / "New");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    srv.clear_faults();
    const Folders tree = device_tree();  // before the fault: it counts listing reads from here
    fs::remove(state_file(kInfrakitFolders));
    srv.add_fault(c.fault);
    new_lines();

    EXPECT_ANY_THROW(downloadFromInfrakit_yield(phase_pass(), tree, local_files, {}, project(), folder_scan()));

    std::vector<std::string> errors;
    for (const auto& l : new_lines())
      if (l.rfind("ERROR - ", 0) == 0) errors.push_back(l);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(c.line_start, 0), 0u) << errors[0];
    EXPECT_FALSE(srv.folder_by_path(site, kDevicePath + "/New"));
    // The state file keeps what the walk wrote last, whole.
    EXPECT_EQ(fs::exists(state_file(kInfrakitFolders)), c.written);
    if (c.written) {
      EXPECT_FALSE(read_infrakit_folders(state_file(kInfrakitFolders)).empty());
    }
  }
}

}  // namespace
}  // namespace zarvo
