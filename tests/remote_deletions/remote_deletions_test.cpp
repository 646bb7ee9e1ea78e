// Cloud deletions reaching the PC: the merge and the deletion test on stored entries, and
// delFileInfrakitToLocal against the fake service over several passes, the cloud changed
// between them.
#include <gtest/gtest.h>

#include "download_phase/cloud_fixture.h"
#include "sync/phases.h"
#include "sync/remote_deletions.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::at;
using test::kDevicePath;

DocumentEntry entry(const std::string& folderPath, const std::string& name, const std::string& timestamp,
                    const std::string& project = "Site A") {
  return {ordered_json{{"uuid", "u-" + name}, {"name", name}, {"folderPath", folderPath}, {"timestamp", timestamp}},
          project};
}

TEST(StoredEntries, MergeAddsEveryNewVersionOnceWhateverTheKeyOrder) {
  std::vector<DocumentEntry> stored = {entry("/p", "a.txt", "t1")};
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

TEST(StoredEntries, DeletedMeansNotListedUnderItsPathAndNameInTheActiveProject) {
  const std::vector<DocumentEntry> stored = {
      entry("/p", "a.txt", "t1"),               // 0: listed (another version)
      entry("/p", "gone.txt", "t1"),            // 1: deleted
      entry("/p", "gone.txt", "t2"),            // 2: deleted, second version
      entry("/q", "a.txt", "t1"),               // 3: moved away from /q
      entry("/p", "x.txt", "t1", "Site B"),     // 4: another project: never acted upon
  };
  const std::vector<DocumentEntry> current = {entry("/p", "a.txt", "t9")};
  EXPECT_EQ(deleted_entries(stored, current, "Site A"), (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(deleted_entries(stored, current, "Site B"), (std::vector<std::size_t>{4}));
}

TEST(StoredEntries, ArchiveNameFollowsTheLocalModificationTime) {
  EXPECT_EQ(archive_name(at(2024, 5, 3, 10, 15, 30), "PointsAndLines.xml"), "2024-05-03_10-15-30_PointsAndLines.xml");
  EXPECT_EQ(archive_name(at(2031, 1, 2, 3, 4, 5), "P.xml"), "2031-01-02_03-04-05_P.xml");
}

class RemoteDeletions : public test::CloudToPc {
 protected:
  std::vector<DocumentEntry> pass() { return delFileInfrakitToLocal(shared.baseUrl, hed, device_tree(), "Site A"); }
  std::vector<DocumentEntry> stored() { return read_infrakit_files(state_file(kInfrakitFiles)); }
  std::vector<std::string> lines_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : new_lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
};

TEST_F(RemoteDeletions, FirstPassStoresTheListingAndDeletesNothing) {
  add_doc("", "a.txt", "a");
  test::spit(local / "stale.txt", "s");  // a local file the cloud never had

  const auto listed = pass();

  ASSERT_EQ(listed.size(), 1u);
  const auto warnings = lines_starting("WARNING - ");
  ASSERT_EQ(warnings.size(), 1u);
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

TEST_F(RemoteDeletions, ADocumentDeletedInTheCloudIsDeletedLocallyOnce) {
  const std::string a = add_doc("Trench", "a.txt", "a");
  const std::string keep = add_doc("Trench", "keep.txt", "k");
  test::spit(local / "Trench" / "a.txt", "a");
  test::spit(local / "Trench" / "keep.txt", "k");
  pass();
  srv.update_document(keep, "changed", "2030-01-01T00:00:00Z");
  pass();
  ASSERT_EQ(stored().size(), 3u) << "two versions of keep.txt and a.txt";

  srv.delete_document(a);
  new_lines();
  pass();

  EXPECT_FALSE(fs::exists(local / "Trench" / "a.txt"));
  EXPECT_TRUE(fs::exists(local / "Trench" / "keep.txt"));
  EXPECT_EQ(lines_starting("INFO - Deleted from Infrakit: "),
            std::vector<std::string>{"INFO - Deleted from Infrakit: " + kDevicePath + "/Trench/a.txt"});
  const auto left = stored();
  ASSERT_EQ(left.size(), 2u);
  for (const auto& e : left) EXPECT_EQ(e.record["name"], "keep.txt");

  // Gone from the memory as well: the next pass has nothing to say about it.
  pass();
  EXPECT_TRUE(lines_starting("INFO - Deleted from Infrakit: ").empty());
}

TEST_F(RemoteDeletions, ADeletedPointsAndLinesIsArchivedAndStays) {
  const std::string pal = add_doc("Trench", kPointsAndLines, "<points/>");
  const fs::path file = local / "Trench" / kPointsAndLines;
  test::spit(file, "<points>local</points>");
  test::set_mtime(file, at(2024, 5, 3, 10, 15, 30));
  pass();
  srv.delete_document(pal);
  new_lines();

  pass();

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
  EXPECT_NE(std::search(lines.begin(), lines.end(), want.begin(), want.end()), lines.end())
      << ::testing::PrintToString(lines);
}

TEST_F(RemoteDeletions, OtherProjectsEntriesAreKeptAndLeftAlone) {
  add_doc("", "a.txt", "a");
  pass();
  std::vector<DocumentEntry> with_other = stored();
  with_other.push_back(entry(kDevicePath, "b.txt", "2024-01-01T00:00:00Z", "Site B"));
  write_infrakit_files(state_file(kInfrakitFiles), with_other);
  test::spit(local / "b.txt", "same name in this project");

  pass();

  EXPECT_TRUE(fs::exists(local / "b.txt"));
  const auto left = stored();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[1].project, "Site B");
}

TEST_F(RemoteDeletions, AWholeCloudFolderDeletedTakesItsFilesNotTheFolder) {
  const std::string old = folder("Old");
  add_doc("Old", "1.txt", "1");
  add_doc("Old", "2.txt", "2");
  test::spit(local / "Old" / "1.txt", "1");
  test::spit(local / "Old" / "2.txt", "2");
  const Folders tree = device_tree();  // still with Old, as the iteration would hold it
  delFileInfrakitToLocal(shared.baseUrl, hed, tree, "Site A");
  srv.delete_folder(old);

  pass();

  EXPECT_TRUE(fs::is_directory(local / "Old"));
  EXPECT_TRUE(test::entries_of(local / "Old").empty());
  EXPECT_TRUE(stored().empty());
}

TEST_F(RemoteDeletions, AnyFailureStoresTheFreshListingInstead) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"state file damaged", [] { test::spit(state_file(kInfrakitFiles), "[{\"document\": "); },
       "infrakit_files: not valid JSON"},
      {"listing not JSON",
       [this] { srv.add_fault(fake::Fault::not_json("GET /v1/folder/{uuid}/documents")); }, ""},
      {"a stored record without a name",
       [] {
         write_infrakit_files(state_file(kInfrakitFiles),
                              {DocumentEntry{ordered_json{{"uuid", "x"}, {"folderPath", kDevicePath}}, "Site A"}});
       },
       "field \"name\" missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string gone = add_doc("", "gone.txt", "g");
    add_doc("", "here.txt", "h");
    test::spit(local / "gone.txt", "g");
    pass();
    srv.delete_document(gone);
    c.spoil();
    new_lines();

    const auto listed = pass();

    const auto warnings = lines_starting("WARNING - Delete files: Error occurred. Local files will sync with "
                                         "Infrakit in the next iteration. Error: ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(c.error_start), std::string::npos) << warnings[0];
    EXPECT_TRUE(fs::exists(local / "gone.txt")) << "no deletion on the strength of a failed pass";
    ASSERT_EQ(stored().size(), listed.size());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(stored()[0].record["name"], "here.txt");
    // The memory of gone.txt is dropped with the failed pass: it is not deleted later either.
    pass();
    EXPECT_TRUE(fs::exists(local / "gone.txt"));

    srv.clear_faults();
    for (const auto& d : srv.documents(device)) srv.delete_document(d.uuid);
    fs::remove(local / "gone.txt");
    fs::remove(state_file(kInfrakitFiles));
  }
}

TEST_F(RemoteDeletions, AFailureOfTheSecondListingReachesTheCaller) {
  add_doc("", "a.txt", "a");
  srv.add_fault(fake::Fault::not_json("GET /v1/folder/{uuid}/documents").repeat(2));
  const Folders tree = device_tree();
  EXPECT_THROW(delFileInfrakitToLocal(shared.baseUrl, hed, tree, "Site A"), http::BodyError);
  EXPECT_FALSE(fs::exists(state_file(kInfrakitFiles)));
}

}  // namespace
}  // namespace zarvo
