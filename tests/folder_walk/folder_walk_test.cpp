// The folder walk after the download phase: local folders found in the cloud, deleted there
// since the last walk, or new; the recursive deletion and its read-only rule; the failure
// handler. Against the fake service over TLS, mostly over whole iterations.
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

bool writable(const fs::path& p) {
  return (fs::symlink_status(p).permissions() & fs::perms::owner_write) != fs::perms::none;
}

void make_readonly(const fs::path& p) {
  fs::permissions(p, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

// Plays a file system that refuses to remove a read-only entry, as Windows does for the
// read-only attribute (here: an entry without the owner's write permission), and one that
// refuses every removal of the entries named in `busy` (a file held open elsewhere).
class RefusingRemoval {
 public:
  RefusingRemoval() : saved_(removal_operation()) {
    removal_operation() = [this](const fs::path& p) {
      ++attempts[p.filename().string()];
      if (busy.count(p.filename().string()))
        throw fs::filesystem_error("cannot remove", p, std::make_error_code(std::errc::device_or_resource_busy));
      if (!writable(p))
        throw fs::filesystem_error("cannot remove", p, std::make_error_code(std::errc::permission_denied));
      fs::remove(p);
    };
  }
  ~RefusingRemoval() { removal_operation() = saved_; }

  std::map<std::string, int> attempts;
  std::set<std::string> busy;

 private:
  RemovalOperation saved_;
};

// ---------------------------------------------------------------------------------------
// The read-only rule and the recursive deletion

TEST(RemoveReadonly, RetriesOnceAfterAnAccessRefusalAndOnlyThen) {
  test::TempDir dir;
  const fs::path f = dir.path() / "f";
  struct Case {
    const char* what;
    std::errc first;
    int failures;     // how many calls of the operation fail
    int want_calls;   // calls of the operation by remove_readonly
    bool want_throw;
  };
  const Case cases[] = {
      {"access denied, then removed", std::errc::permission_denied, 1, 1, false},
      {"not permitted, then removed", std::errc::operation_not_permitted, 1, 1, false},
      {"access denied twice", std::errc::permission_denied, 2, 1, true},
      {"another failure is not retried", std::errc::device_or_resource_busy, 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::spit(f, "x");
    make_readonly(f);
    int calls = 0;
    const RemovalOperation op = [&](const fs::path& p) {
      if (++calls < c.failures) throw fs::filesystem_error("cannot remove", p, std::make_error_code(c.first));
      if (!writable(p)) throw fs::filesystem_error("cannot remove", p, std::make_error_code(c.first));
      fs::remove(p);
    };
    const fs::filesystem_error failure("cannot remove", f, std::make_error_code(c.first));
    if (c.want_throw) {
      EXPECT_THROW(remove_readonly(op, f, failure), fs::filesystem_error);
    } else {
      EXPECT_NO_THROW(remove_readonly(op, f, failure));
      EXPECT_FALSE(fs::exists(f));
    }
    EXPECT_EQ(calls, c.want_calls);
    fs::remove(f);
  }
}

TEST(DeleteFolderTree, ReadOnlyEntriesAreClearedAndLinksAreNotFollowed) {
  test::TempDir dir;
  const fs::path old = dir.path() / "Old";
  const fs::path outside = dir.path() / "keep";
  test::spit(old / "ro.txt", "r");
  test::spit(old / "Sub" / "inner.txt", "i");
  test::spit(outside / "precious.txt", "p");
  fs::create_directory_symlink(outside, old / "link");
  make_readonly(old / "ro.txt");
  make_readonly(old / "Sub");
  RefusingRemoval refusing;

  delete_folder_tree(old);

  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(refusing.attempts["ro.txt"], 2) << "refused once, cleared, removed";
  EXPECT_EQ(refusing.attempts["Sub"], 2);
  EXPECT_EQ(test::slurp(outside / "precious.txt"), "p");
}

// ---------------------------------------------------------------------------------------
// The walk

class FolderWalk : public test::CloudToPc {
 protected:
  // infrakit_folders as this project's walk writes it, from the listing as it is now.
  Folders known_now() {
    write_folder_listing(*getFolders(site, shared.baseUrl, hed, "project", "4711", false), site);
    return read_infrakit_folders(state_file(kInfrakitFolders));
  }
  std::vector<PathSegments> folder_scan() { return getFoldersLocal(local); }

  Folders download_step(const Folders& known) {
    return downloadFromInfrakit_yield(hed, device_tree(), local_files, known, project(), folder_scan());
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

  // The listing is read at the start of the walk and after each creation, never again for
  // a local folder that changed nothing in the cloud.
  std::vector<std::string> calls;
  for (const auto& e : srv.journal())
    if (e.endpoint == "POST /v1/folder" || e.endpoint == "GET /v1/project/{uuid}/folders")
      calls.push_back(e.endpoint == "POST /v1/folder" ? query_value(e, "name") : "list");
  EXPECT_EQ(calls, (std::vector<std::string>{"list",             // device tree (fixture)
                                             "list",             // project folder handled
                                             "Trench", "list",   // Trench
                                             "Plans", "list",    // Trench\Plans: Trench found
                                             "list"}));          // the step's result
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

TEST_F(FolderWalk, ACloudFolderDeletedSinceTheLastWalkGoesLocallyOnce) {
  const std::string old = folder("Trench/Old");
  add_doc("Trench/Old", "o.txt", "o");
  iterate();
  iterate();  // the first iteration rebuilt the state files; this one is a regular walk
  ASSERT_EQ(test::slurp(local / "Trench" / "Old" / "o.txt"), "o");
  // Local additions the cloud never saw, one of them read-only.
  test::spit(local / "Trench" / "Old" / "ro.txt", "r");
  test::spit(local / "Trench" / "Old" / "Deep" / "d.txt", "d");
  make_readonly(local / "Trench" / "Old" / "ro.txt");
  RefusingRemoval refusing;

  srv.delete_folder(old);
  srv.clear_journal();
  new_lines();
  iterate();

  const fs::path l = local / "Trench" / "Old";
  EXPECT_FALSE(fs::exists(l));
  EXPECT_TRUE(fs::is_directory(local / "Trench"));
  EXPECT_EQ(refusing.attempts["ro.txt"], 2);
  const auto lines = new_lines();
  const std::vector<std::string> want = {
      "INFO - Folder 'Old' (path: " + l.string() +
          ") was founded in LOCAL_INFRAKIT_FOLDERS, but is not on the server. It will be deleted from local path!'.",
      "INFO - Folder '" + l.string() + "' and its contents deleted successfully.",
  };
  EXPECT_NE(std::search(lines.begin(), lines.end(), want.begin(), want.end()), lines.end());
  EXPECT_TRUE(created().empty());

  // Neither in the cloud nor on the PC any more: the next iteration has nothing to do for it.
  srv.clear_journal();
  new_lines();
  iterate();
  for (const auto& line : new_lines()) EXPECT_EQ(line.find("Old"), std::string::npos) << line;
  EXPECT_TRUE(created().empty());
}

TEST_F(FolderWalk, WithoutThisProjectsKnownListingNothingIsDeleted) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"infrakit_folders missing", [] { fs::remove(state_file(kInfrakitFolders)); }},
      {"infrakit_folders of another project",
       [] {
         Folders other = read_infrakit_folders(state_file(kInfrakitFolders));
         for (auto& r : other) r[kListingProjectKey] = "another-project";
         write_infrakit_folders(state_file(kInfrakitFolders), other);
       }},
      {"infrakit_folders without a project mark",
       [] {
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

TEST_F(FolderWalk, AFailedDeletionIsReportedAndTheWalkGoesOn) {
  const std::string old = folder("Old");
  fs::create_directories(local / "Old");
  test::spit(local / "Old" / "busy.txt", "b");
  test::spit(local / "Old" / "free.txt", "f");
  const Folders known = known_now();
  srv.delete_folder(old);
  fs::create_directories(local / "Zeta");  // handled after Old
  RefusingRemoval refusing;
  refusing.busy = {"busy.txt"};

  download_step(known);

  const fs::path l = local / "Old";
  EXPECT_TRUE(log.contains("ERROR - Error: " + std::make_error_code(std::errc::device_or_resource_busy).message() +
                           ". Could not delete folder '" + l.string() + "'."));
  EXPECT_TRUE(fs::exists(l / "busy.txt"));
  EXPECT_FALSE(log.contains("INFO - Folder '" + l.string() + "' and its contents deleted successfully."));
  EXPECT_EQ(created(), std::vector<std::string>{"Zeta"}) << "the walk goes on with the next local folder";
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

    EXPECT_ANY_THROW(downloadFromInfrakit_yield(hed, tree, local_files, {}, project(), folder_scan()));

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
