// Whole iterations on a data root that compares names as Windows does (forced here on any
// file system): names equal up to letter case or up to the safe form are one file or folder,
// one of them kept at every pass; names Windows cannot take are passed over with one WARNING
// per name and pass; nothing goes up or is created in the cloud under a changed name, and the
// other files still sync.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "download_phase/cloud_fixture.h"
#include "platform/names.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

class WindowsNames : public test::CloudToPc {
 protected:
  void SetUp() override {
    force_folds_case(true);
    test::CloudToPc::SetUp();
  }
  void TearDown() override {
    test::CloudToPc::TearDown();
    force_folds_case(std::nullopt);
  }

  // Lines of the last iteration at `level` holding `text`.
  std::size_t lines_with(const std::vector<std::string>& lines, const std::string& level, const std::string& text) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind(level + " - ", 0) == 0 && l.find(text) != std::string::npos;
    }));
  }
  std::size_t errors(const std::vector<std::string>& lines) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("ERROR - ", 0) == 0; }));
  }
  std::size_t uploads() {
    return journal_count("POST /v1/document/async-upload") + journal_count("POST /v1/image/async-upload");
  }
  // The cloud folders of the site named `name` up to letter case.
  std::size_t cloud_folders_named(const std::string& name) {
    std::size_t n = 0;
    for (const auto& f : srv.folders(site)) n += rules::same_name(f.name, name, rules::NameRules{true});
    return n;
  }
  std::vector<std::string> entries(const fs::path& dir) { return test::entries_of(dir); }
  // Runs one iteration; its log lines.
  std::vector<std::string> pass_lines() {
    new_lines();
    EXPECT_EQ(iterate(), PassOutcome::Completed);
    return new_lines();
  }
};

TEST_F(WindowsNames, NamesEqualUpToCaseAreOneFileTheSameKeptAtEveryPass) {
  struct Doc {
    std::string name, bytes, uuid;
  };
  std::vector<Doc> docs = {{"Bericht.txt", "Bericht, the first\n", ""}, {"bericht.TXT", "bericht, the second\n", ""}};
  for (auto& d : docs) d.uuid = add_doc("Trench", d.name, d.bytes, "2024-05-03T08:15:30Z");
  add_doc("Trench", "other.txt", "other");
  const Doc& kept = docs[0].uuid < docs[1].uuid ? docs[0] : docs[1];
  const Doc& over = docs[0].uuid < docs[1].uuid ? docs[1] : docs[0];

  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    const auto lines = pass_lines();
    EXPECT_EQ(entries(local / "Trench"), (std::vector<std::string>{kept.name, "other.txt"})) << "one file, never two";
    EXPECT_EQ(slurp(local / "Trench" / kept.name), kept.bytes) << "never the other's bytes";
    EXPECT_EQ(lines_with(lines, "WARNING", "documents \"" + kept.name + "\" and \"" + over.name + "\""), 1u);
    EXPECT_EQ(errors(lines), 0u);
    EXPECT_EQ(uploads(), 0u);
  }

  // An edit on the PC goes up over the kept document alone.
  spit(local / "Trench" / kept.name, "edited on the PC, longer than before\n");
  set_file_times(local / "Trench" / kept.name, test::utc(2030, 1, 1, 0, 0, 0));
  pass_lines();
  EXPECT_EQ(uploads(), 1u);
  const auto kept_now = srv.document_by_path(site, test::kDevicePath + "/Trench", kept.name);
  const auto over_now = srv.document_by_path(site, test::kDevicePath + "/Trench", over.name);
  ASSERT_TRUE(kept_now && over_now);
  EXPECT_EQ(kept_now->bytes, "edited on the PC, longer than before\n");
  EXPECT_EQ(over_now->bytes, over.bytes);
  std::set<std::string> names;
  for (const auto& d : srv.documents(folder("Trench"))) names.insert(d.name);
  EXPECT_EQ(names, (std::set<std::string>{kept.name, over.name, "other.txt"})) << "no document of a third name";
}

// 200 documents of one name up to case: one is kept, and the warning for the others is one
// template, written 20 times, then counted in one line at the end of the pass.
TEST_F(WindowsNames, ManyDocumentsOfOneNameFloodTheLogNoMoreThanTwentyLinesAndACount) {
  for (int i = 0; i < 200; ++i) {
    std::string name = "abcdefgh";
    for (int bit = 0; bit < 8; ++bit)
      if (i & (1 << bit)) name[bit] = static_cast<char>(name[bit] - 'a' + 'A');
    add_doc("Trench", name + ".txt", "copy " + std::to_string(i) + "\n");
  }
  const auto lines = pass_lines();
  EXPECT_EQ(lines_with(lines, "WARNING", "have one local name"), 21u);
  EXPECT_EQ(lines_with(lines, "WARNING", "... and 179 more like it in this pass, the first of them: documents "), 1u);
  EXPECT_EQ(entries(local / "Trench").size(), 1u);
  EXPECT_EQ(errors(lines), 0u);
}

TEST_F(WindowsNames, CloudFoldersOfOneNameUpToCaseAreOneFolderAndADeletionOfTheOtherTakesNothing) {
  const std::string a = folder("Plans"), b = folder("plans");
  const std::string kept = std::min(a, b) == a ? "Plans" : "plans";
  const std::string over = kept == "Plans" ? "plans" : "Plans";
  add_doc(kept, "p.txt", "of the kept folder");
  add_doc(over, "p.txt", "of the other folder");
  add_doc(over, "only-there.txt", "never mixed in");
  add_doc(kept, "q.txt", "q");

  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    const auto lines = pass_lines();
    EXPECT_EQ(lines_with(lines, "WARNING", "folders \"" + kept + "\" and \"" + over + "\""), 1u);
    EXPECT_EQ(errors(lines), 0u);
  }
  const auto here = entries(local);
  EXPECT_EQ(std::count(here.begin(), here.end(), over), 0) << "one local folder, of the kept name";
  EXPECT_EQ(entries(local / kept), (std::vector<std::string>{"p.txt", "q.txt"}));
  EXPECT_EQ(slurp(local / kept / "p.txt"), "of the kept folder");
  EXPECT_EQ(uploads(), 0u) << "nothing of one folder went up into the other";

  // The other folder's p.txt goes in the cloud: the PC's p.txt is the kept folder's, and stays.
  srv.delete_document(srv.document_by_path(site, test::kDevicePath + "/" + over, "p.txt")->uuid);
  pass_lines();
  EXPECT_EQ(slurp(local / kept / "p.txt"), "of the kept folder");
  // The kept folder itself goes: its local folder stays for the other one, which now syncs.
  srv.delete_folder(kept == "Plans" ? a : b);
  pass_lines();
  pass_lines();
  EXPECT_EQ(slurp(local / over / "only-there.txt"), "never mixed in");
}

TEST_F(WindowsNames, ALocalAndACloudFolderOfOneNameUpToCaseAreOneFolder) {
  add_doc("Plans", "p.txt", "from the cloud");
  fs::create_directories(local / "plans" / "Rev");
  spit(local / "plans" / "local.txt", "from the PC");
  spit(local / "plans" / "Rev" / "r.txt", "deeper, from the PC");

  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    const auto lines = pass_lines();
    EXPECT_EQ(errors(lines), 0u);
    EXPECT_EQ(cloud_folders_named("Plans"), 1u) << "no second cloud folder";
    EXPECT_EQ(cloud_folders_named("Rev"), 1u);
  }
  const auto in_plans = srv.documents(folder("Plans"));
  std::vector<std::string> names;
  for (const auto& d : in_plans) names.push_back(d.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"local.txt", "p.txt"}));
  EXPECT_TRUE(srv.document_by_path(site, test::kDevicePath + "/Plans/Rev", "r.txt"));
  EXPECT_EQ(uploads(), 2u) << "each PC file went up once, into the one folder";
}

TEST_F(WindowsNames, FolderNamesTakeTheSafeFormAndMapBackToTheirCloudFolder) {
  add_doc("Achse <1|2>?", "a.txt", "in a folder of an odd name");
  add_doc("Achse <1|2>?/Rev:1", "b.txt", "one deeper");

  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    const auto lines = pass_lines();
    EXPECT_EQ(slurp(local / "Achse _1_2__" / "a.txt"), "in a folder of an odd name");
    EXPECT_EQ(slurp(local / "Achse _1_2__" / "Rev_1" / "b.txt"), "one deeper");
    EXPECT_EQ(errors(lines), 0u);
    EXPECT_EQ(lines_with(lines, "WARNING", "Achse"), 0u);
    EXPECT_EQ(journal_count("POST /v1/folder"), 0u) << "no cloud folder under the safe name";
    EXPECT_EQ(uploads(), 0u);
  }
  // A new PC file in the folder goes to the cloud folder of the original name.
  spit(local / "Achse _1_2__" / "Rev_1" / "new.txt", "new on the PC");
  pass_lines();
  EXPECT_TRUE(srv.document_by_path(site, test::kDevicePath + "/Achse <1|2>?/Rev:1", "new.txt"));
  EXPECT_EQ(journal_count("POST /v1/folder"), 0u);
}

TEST_F(WindowsNames, NamesWindowsCannotTakeArePassedOverWithOneWarningPerNameAndPass) {
  const std::vector<std::string> cloud_files = {"Plan.", "Plan ", "CON.txt", "NUL", "aux.dxf", "COM1.txt"};
  for (const auto& n : cloud_files) add_doc("", n, "cloud " + n);
  const std::vector<std::string> cloud_folders = {"Achse.", "Achse ", "CON", "aux"};
  for (const auto& f : cloud_folders) add_doc(f, "inside.txt", "in " + f);
  add_doc("", "fine.txt", "fine");
  add_doc("Trench", "t.txt", "t");
  std::vector<std::string> pc_names;  // names made on the PC, which go nowhere
#ifndef _WIN32
  // The same kinds of names made on the PC (Windows itself would change or refuse them).
  pc_names = {"Notes.", "lpt1.txt"};
  for (const auto& n : pc_names) spit(local / n, "a PC file of the name " + n);
  fs::create_directories(local / "Trench" / "Pfahl ");
  spit(local / "Trench" / "Pfahl " / "p.txt", "in a PC folder with a trailing blank");
#endif
  spit(local / "Trench" / "mine.txt", "an ordinary PC file");

  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    const auto lines = pass_lines();
    EXPECT_EQ(slurp(local / "fine.txt"), "fine");
    EXPECT_EQ(slurp(local / "Trench" / "t.txt"), "t");
    // Listed, not looked up: on Windows a device name opens the device whatever the folder.
    std::vector<std::string> want = pc_names;
    want.insert(want.end(), {"Trench", "fine.txt"});
    std::sort(want.begin(), want.end());
    EXPECT_EQ(entries(local), want) << "no cloud name Windows cannot take was written";
    for (const auto& n : cloud_files) EXPECT_EQ(lines_with(lines, "WARNING", "\"" + n + "\""), 1u) << n;
    for (const auto& f : cloud_folders) EXPECT_EQ(lines_with(lines, "WARNING", "\"" + f + "\""), 1u) << f;
    for (const auto& n : pc_names) EXPECT_EQ(lines_with(lines, "WARNING", n), 1u) << n;
#ifndef _WIN32
    EXPECT_EQ(lines_with(lines, "WARNING", "Pfahl "), 1u);
#endif
    EXPECT_EQ(errors(lines), 0u);
    EXPECT_EQ(journal_count("POST /v1/folder"), 0u) << "no folder made under any name";
    EXPECT_EQ(uploads(), 1u) << "the ordinary PC file alone went up, once";
  }
  EXPECT_TRUE(srv.document_by_path(site, test::kDevicePath + "/Trench", "mine.txt"));
  EXPECT_EQ(srv.documents(folder("")).size(), cloud_files.size() + 1) << "nothing new in the device folder";
}

// A case-sensitive data root keeps its names apart: the rule changes nothing there.
class CaseSensitiveRoot : public test::CloudToPc {
 protected:
  void SetUp() override {
    force_folds_case(false);
    test::CloudToPc::SetUp();
  }
  void TearDown() override {
    test::CloudToPc::TearDown();
    force_folds_case(std::nullopt);
  }
};

TEST_F(CaseSensitiveRoot, NamesEqualUpToCaseAreTwoFilesAndDeviceNamesOrdinaryNames) {
#ifdef _WIN32
  GTEST_SKIP() << "every Windows volume compares names without letter case";
#endif
  add_doc("", "Bericht.txt", "first");
  add_doc("", "bericht.TXT", "second");
  add_doc("", "CON.txt", "an ordinary name here");
  add_doc("Plan?", "p.txt", "a folder keeps its name here");
  EXPECT_EQ(iterate(), PassOutcome::Completed);
  EXPECT_EQ(slurp(local / "Bericht.txt"), "first");
  EXPECT_EQ(slurp(local / "bericht.TXT"), "second");
  EXPECT_EQ(slurp(local / "CON.txt"), "an ordinary name here");
  EXPECT_EQ(slurp(local / "Plan?" / "p.txt"), "a folder keeps its name here");
}

}  // namespace
}  // namespace zarvo
