// The active project lookup of one iteration against the fake service: the three results,
// the folders it finds, and what it logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/user_config.h"
#include "fielddata/add_equipment.h"
#include "sync/active_project.h"
#include "sync/scan.h"
#include "sync/sync_fixture.h"

namespace zarvo {
namespace {

using test::user_config;

const char* const kFailed = "ERROR - add equipment or creating 00 zarvo folder failed: ";

class Lookup : public test::SyncServiceTest {
 protected:
  void SetUp() override {
    SyncServiceTest::SetUp();
    agent.settings.organization_uuid = "0b6f8c1e-2d4a-4f7e-9a51-3c2e8d7f6a10";
    project_uuid = add_project("SITE A");
    pilot_uuid = srv.ensure_folder_path(project_uuid, "/00 ZARVO-PILOT-DATA");
    write_machine_files();
  }

  // The NAVI files of an excavator on "Site A", and both machine folders.
  void write_machine_files() {
    write(agent.settings.pathActiveProjectNavi, user_config("Site A", "2024-03-01T07:30:00"));
    write(agent.settings.pathActiveMaschine,
          "<UserConfigMachine><ActualEntity>Excavator</ActualEntity><Machine><Name>Bagger1</Name></Machine>"
          "</UserConfigMachine>");
    std::filesystem::create_directories(excavator_folder());
    std::filesystem::create_directories(rover_folder());
  }

  static void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    test::spit(p, text);
  }

  // The machine folders below the fixture's data root.
  std::filesystem::path excavator_folder() const { return add_equipment::excavator_folder(agent.settings.data_root); }
  std::filesystem::path rover_folder() const { return add_equipment::rover_folder(agent.settings.data_root); }

  bool logged_prefix(const std::string& prefix) {
    auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

  std::string project_uuid;
  std::string pilot_uuid;
};

TEST_F(Lookup, FindsTheProjectIgnoringCaseAndThisPcsDeviceFolder) {
  std::string device = srv.ensure_folder_path(project_uuid, "/00 ZARVO-PILOT-DATA/op1_4711");
  srv.ensure_folder_path(project_uuid, "/00 ZARVO-PILOT-DATA/op1_9999");
  srv.ensure_folder_path(project_uuid, "/00 ZARVO-PILOT-DATA/op1_4711/Plans");

  synch::ActiveProject r = synch::getActiveProject(pass());

  ASSERT_TRUE(r.is_found());
  EXPECT_EQ(r.project().uuid, project_uuid);
  EXPECT_EQ(r.project().name, "SITE A");
  EXPECT_EQ(r.software(), "NAVI");
  EXPECT_EQ(r.shown_project_uuid(), project_uuid);
  EXPECT_EQ(pass().project, "Site A");
  EXPECT_EQ(pass().uuidZARVOPilotDataOrdner, pilot_uuid);
  EXPECT_EQ(pass().toughpadOrdnerUUID, device);

  auto lines = log.lines();
  auto at = std::find(lines.begin(), lines.end(), "INFO - active project: Site A");
  ASSERT_NE(at, lines.end());
  ASSERT_GE(lines.end() - at, 3);
  EXPECT_EQ(at[1], "INFO - last used SW: ZARVO-NAVI");
  EXPECT_EQ(at[2], "INFO - active Machine: Bagger1");

  // Project lookup, then the registration's reads (no machine folder entries), then the listing.
  const std::vector<std::string> expected = {"GET /v1/projects", "GET /v1/projects",
                                             "GET /v1/equipment/by-project/{uuid}", "GET /v1/project/{uuid}/folders"};
  EXPECT_EQ(endpoints(), expected);
}

TEST_F(Lookup, TheDeviceFolderLaterInTheListingWinsWhateverTheUser) {
  srv.ensure_folder_path(project_uuid, "/00 ZARVO-PILOT-DATA/anna_4711");
  std::string ben = srv.ensure_folder_path(project_uuid, "/00 ZARVO-PILOT-DATA/ben_4711");
  // Outside the pilot-data folder a name with the serial is no device folder.
  srv.ensure_folder_path(project_uuid, "/00 ZARVO-PILOT-DATA/ben_4711/zed_4711");

  ASSERT_TRUE(synch::getActiveProject(pass()).is_found());
  EXPECT_EQ(pass().toughpadOrdnerUUID, ben);
}

TEST_F(Lookup, ProjectNotOnTheServiceGivesTheNoAccessResult) {
  struct Case {
    const char* what;
    std::string navi_config;
    std::string shown_name;
  };
  const std::vector<Case> cases = {
      {"another name", user_config("Site B", "2024-03-01T07:30:00"), "Site B"},
      {"a Baustelle without Name is the empty name",
       "<UserConfig><Baustelle><Created>2024-03-01T07:30:00</Created></Baustelle></UserConfig>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    srv.clear_journal();
    write(agent.settings.pathActiveProjectNavi, c.navi_config);

    synch::ActiveProject r = synch::getActiveProject(pass());

    EXPECT_EQ(r.kind(), synch::ActiveProject::Kind::NoAccess);
    EXPECT_EQ(r.shown_project_uuid(), "None");
    EXPECT_EQ(r.shown_software(), "None");
    EXPECT_TRUE(log.contains("WARNING - The user doesn't have access to the project: " + c.shown_name +
                             ". Please, check the user rights on the Infrakit Admin website."));
    // Nothing is registered and no folder is looked up.
    EXPECT_EQ(endpoints(), std::vector<std::string>{"GET /v1/projects"});
  }
}

TEST_F(Lookup, FailingStepsGiveTheFailureResult) {
  srv.ensure_folder_path(project_uuid, "/00 ZARVO-PILOT-DATA/op1_4711");
  int n = 0;
  struct Case {
    const char* what;
    std::function<void(fake::Server&)> arrange;
    std::string error_contains;
    bool registered = false;  // the failure comes after the equipment registration
  };
  const std::vector<Case> cases = {
      {"neither UserConfig.xml",
       [this](fake::Server&) {
         std::filesystem::remove(agent.settings.pathActiveProjectNavi);
       },
       "no UserConfig.xml"},
      {"a Name element without text",
       [this](fake::Server&) {
         write(agent.settings.pathActiveProjectNavi,
                 "<UserConfig><Baustelle><Name></Name><Created>2024-03-01T07:30:00</Created></Baustelle></UserConfig>");
       },
       "has no text"},
      {"malformed UserConfig.xml", [this](fake::Server&) { write(agent.settings.pathActiveProjectNavi, "<UserConfig>"); },
       "UserConfig.xml"},
      {"NAVI active and no machine file", [this](fake::Server&) { std::filesystem::remove(agent.settings.pathActiveMaschine); },
       "UserConfigMachine.xml"},
      {"no ActualEntity",
       [this](fake::Server&) { write(agent.settings.pathActiveMaschine, "<M><Machine><Name>B</Name></Machine></M>"); },
       "no ActualEntity"},
      {"a project name that is no folder name",
       [this](fake::Server& srv) {
         srv.add_project({nullptr, "", "..", {}});
         write(agent.settings.pathActiveProjectNavi, user_config("..", "2024-03-01T07:30:00"));
       },
       "is not a valid folder name"},
      {"folder listing with status false",
       [](fake::Server& srv) {
         srv.add_fault(fake::Fault::answer("GET /v1/project/{uuid}/folders", 200, R"({"status":false})"));
       },
       "empty", true},
      {"folder listing without answer",
       [](fake::Server& srv) { srv.add_fault(fake::Fault::close("GET /v1/project/{uuid}/folders").repeat(-1)); }, "",
       true},
      {"equipment list without answer",
       [](fake::Server& srv) { srv.add_fault(fake::Fault::close("GET /v1/equipment/by-project/{uuid}").repeat(-1)); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_machine_files();
    // A machine not known yet in every case: a failure before the registration creates none.
    std::filesystem::remove_all(excavator_folder());
    std::filesystem::create_directories(excavator_folder() / ("Bagger" + std::to_string(++n)));
    srv.clear_faults();
    srv.clear_journal();
    c.arrange(srv);
    const std::size_t before = log.lines().size();

    synch::ActiveProject r = synch::getActiveProject(pass());

    EXPECT_EQ(r.kind(), synch::ActiveProject::Kind::Failure);
    EXPECT_EQ(r.shown_project_uuid(), "0");
    EXPECT_EQ(r.shown_software(), "0");
    EXPECT_THROW(r.project(), std::logic_error);
    auto lines = log.lines();
    auto f = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
                          [](const std::string& l) { return l.rfind(kFailed, 0) == 0; });
    ASSERT_NE(f, lines.end());
    EXPECT_NE(f->find(c.error_contains), std::string::npos) << *f;
    EXPECT_EQ(srv.journal("POST /v1/equipment").size(), c.registered ? 1u : 0u);
  }
}

TEST_F(Lookup, ProjectNameStaysWhenTheChoiceFailsAndIsClearedWithoutAName) {
  pass().project = "earlier";
  write(agent.settings.pathActiveProjectNavi, "not xml");
  synch::getActiveProject(pass());
  EXPECT_EQ(pass().project, "earlier");

  std::filesystem::remove(agent.settings.pathActiveProjectNavi);
  synch::getActiveProject(pass());
  EXPECT_EQ(pass().project, "");
  EXPECT_TRUE(log.contains(
      "ERROR - UserConfig.xml ZARVO NAVI or GEO couldn't be found! Please, check the folder zarvo-pilot-data."));
}

TEST_F(Lookup, NoDeviceFolderOfThisPcEndsTheIterationAndKeepsTheEarlierFolder) {
  // A device folder of another PC only; the UUID kept from an earlier project's lookup must
  // not be used for this one.
  srv.ensure_folder_path(project_uuid, "/00 ZARVO-PILOT-DATA/op1_0815");
  pass().toughpadOrdnerUUID = "device-folder-of-another-project";

  synch::ActiveProject r = synch::getActiveProject(pass());

  EXPECT_EQ(r.kind(), synch::ActiveProject::Kind::Failure);
  EXPECT_EQ(pass().toughpadOrdnerUUID, "device-folder-of-another-project");
  EXPECT_EQ(pass().uuidZARVOPilotDataOrdner, pilot_uuid);
  EXPECT_TRUE(log.contains("WARNING - The project Site A has no device folder of this PC (serial 4711) in "
                           "00 ZARVO-PILOT-DATA yet, nothing is synced in it."));
  EXPECT_FALSE(logged_prefix(kFailed));
}

TEST_F(Lookup, ThePilotDataFolderIsTheOneBelowTheRoot) {
  // Stray folders of that name: an archived copy, and one uploaded from the PC into the
  // device tree (both come later in the listing, being deeper). Neither is the one.
  std::string device = srv.ensure_folder_path(project_uuid, "/00 ZARVO-PILOT-DATA/op1_4711");
  srv.ensure_folder_path(project_uuid, "/Archive 2025/00 ZARVO-PILOT-DATA/op1_4711");
  srv.ensure_folder_path(project_uuid, "/00 ZARVO-PILOT-DATA/op1_4711/00 ZARVO-PILOT-DATA/x_4711");

  ASSERT_TRUE(synch::getActiveProject(pass()).is_found());
  EXPECT_EQ(pass().uuidZARVOPilotDataOrdner, pilot_uuid);
  EXPECT_EQ(pass().toughpadOrdnerUUID, device);
}

// The machine software names the site in other letter case than the cloud: the folder on the
// PC is the project folder, whichever spelling it has; without one, the configured name.
TEST_F(Lookup, TheExistingProjectFolderWinsWhateverItsLetterCase) {
  srv.ensure_folder_path(project_uuid, "/00 ZARVO-PILOT-DATA/op1_4711");
  struct Case {
    std::vector<std::string> folders;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "Site A"},
      {{"SITE A"}, "SITE A"},                   // the cloud's spelling
      {{"site a"}, "site a"},                   // a third one
      {{"Site A", "site a"}, "Site A"},         // the configured spelling first
      {{"site a", "SITE a"}, "SITE a"},         // else the first in byte order
      {{"Site B"}, "Site A"},
  };
  // Two folders whose names differ only in letter case are one folder where the file system
  // ignores case (Windows); such a case has nothing to choose from there.
  std::filesystem::create_directories(site_root() / "case");
  const bool keeps_case_twins = !std::filesystem::exists(site_root() / "CASE");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.folders));
    std::filesystem::remove_all(site_root());
    std::filesystem::create_directories(site_root());
    for (const auto& f : c.folders) std::filesystem::create_directories(site_root() / f);
    if (!keeps_case_twins && c.folders.size() > 1) continue;
    ASSERT_TRUE(synch::getActiveProject(pass()).is_found());
    EXPECT_EQ(pass().project, c.expected);
  }
  // The messages keep the configured name, the requests the cloud project.
  EXPECT_TRUE(log.contains("INFO - active project: Site A"));
}

// A PC without one of the machine folders (an excavator-only or a rover-only PC) still finds
// its project, registers the machines of the other folder and goes on; with neither, one
// WARNING says so.
TEST_F(Lookup, AMissingMachineFolderIsNoFailure) {
  srv.ensure_folder_path(project_uuid, "/00 ZARVO-PILOT-DATA/op1_4711");
  struct Case {
    const char* what;
    bool excavators, rovers;  // which folders exist
    std::vector<std::string> created;
  };
  const std::vector<Case> cases = {
      {"no rover folder", true, false, {"EXCAVATOR E1"}},
      {"no excavator folder", false, true, {"ROVER R2"}},
      {"neither", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(excavator_folder().parent_path());
    if (c.excavators) std::filesystem::create_directories(excavator_folder() / "E1");
    if (c.rovers) std::filesystem::create_directories(rover_folder() / "R2");
    srv.clear_journal();
    const std::size_t before = log.lines().size();

    ASSERT_TRUE(synch::getActiveProject(pass()).is_found());

    std::vector<std::string> created;
    for (const auto& e : srv.journal("POST /v1/equipment")) {
      const auto body = nlohmann::json::parse(e.body);
      created.push_back(body["type"].get<std::string>() + " " + body["name"].get<std::string>());
    }
    EXPECT_EQ(created, c.created);
    auto lines = log.lines();
    std::vector<std::string> problems;
    for (std::size_t i = before; i < lines.size(); ++i)
      if (lines[i].starts_with("WARNING - ") || lines[i].starts_with("ERROR - ")) problems.push_back(lines[i]);
    if (c.excavators || c.rovers) {
      EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
    } else {
      ASSERT_EQ(problems.size(), 1u) << testing::PrintToString(problems);
      EXPECT_TRUE(problems[0].starts_with("WARNING - neither machine folder exists (")) << problems[0];
    }
  }
}

// The site name as the PC writes it: decomposed letters (NFD), blanks and line breaks around
// it. It names the cloud project all the same; the project folder on the PC is the one that
// exists, and the messages show the configured name as it is.
TEST_F(Lookup, TheSiteNameIsComparedAfterNfcAndTrimming) {
  srv.ensure_folder_path(project_uuid, "/00 ZARVO-PILOT-DATA/op1_4711");
  const std::string sued = add_project("Baustelle S\u00fcd");
  srv.ensure_folder_path(sued, "/00 ZARVO-PILOT-DATA");
  srv.ensure_folder_path(sued, "/00 ZARVO-PILOT-DATA/op1_4711");
  std::filesystem::create_directories(site_root() / "Site A");
  std::filesystem::create_directories(site_root() / "Baustelle S\u00fcd");
  struct Case {
    std::string configured;
    std::string uuid;    // of the project found; empty: none
    std::string folder;  // the project folder then
    std::string shown;   // in "active project: "
  };
  const std::vector<Case> cases = {
      {"Baustelle Su\u0308d", sued, "Baustelle S\u00fcd", "Baustelle Su\u0308d"},
      // XML reads a CR LF as one LF.
      {"\r\n  Site A  \r\n", project_uuid, "Site A", "\\n  Site A  \\n"},
      {"\t BAUSTELLE SU\u0308D\n", sued, "Baustelle S\u00fcd", "\\t BAUSTELLE SU\u0308D\\n"},
      {"Site\u00a0A", "", "", "Site\u00a0A"},  // a no-break space inside is part of the name
      {"Site  A", "", "", "Site  A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.configured));
    write(agent.settings.pathActiveProjectNavi, user_config(c.configured, "2024-03-01T07:30:00"));
    const std::size_t before = log.lines().size();

    synch::ActiveProject r = synch::getActiveProject(pass());

    auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
                        "INFO - active project: " + c.shown),
              lines.end());
    if (c.uuid.empty()) {
      EXPECT_EQ(r.kind(), synch::ActiveProject::Kind::NoAccess);
      continue;
    }
    ASSERT_TRUE(r.is_found());
    EXPECT_EQ(r.project().uuid, c.uuid);
    EXPECT_EQ(pass().project, c.folder);
    for (std::size_t i = before; i < lines.size(); ++i)
      EXPECT_FALSE(lines[i].starts_with("ERROR - ") || lines[i].starts_with("WARNING - ")) << lines[i];
  }
}

TEST(ProjectNameKey, NamesThatCountAsOne) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"Site A", "Site A", true},
      {"Site A", "SITE A", true},                      // letter case, as before
      {"S\u00fcd", "Su\u0308d", true},                // NFC and NFD
      {"S\u00dcD", "su\u0308d", true},                // both at once
      {" Site A", "Site A", true},
      {"Site A \r\n", "Site A", true},
      {"\r\n\t Site A \t\r\n", "\nSite A", true},
      {"\v\fSite A", "Site A", true},
      {"Site  A", "Site A", false},                    // white space inside counts
      {"Site\tA", "Site A", false},
      {"Site\u00a0A", "Site A", false},
      {"Site A.", "Site A", false},
      {"", " \r\n", true},
      {"Site B", "Site A", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(project_name_key(c.a) == project_name_key(c.b), c.same)
        << testing::PrintToString(c.a) << " vs " << testing::PrintToString(c.b);
}

TEST(LocalProjectName, MatchesIgnoringCaseAndNormalisation) {
  EXPECT_EQ(local_project_name({"S\u00fcd"}, "S\u00dcD", "S\u00fcd"), "S\u00fcd");
  EXPECT_EQ(local_project_name({"Su\u0308d"}, "S\u00fcd", "S\u00fcd"), "Su\u0308d");  // decomposed on disk
  EXPECT_EQ(local_project_name({"Nord"}, "S\u00fcd", "SUED"), "S\u00fcd");
  EXPECT_EQ(local_project_name({"sued"}, "S\u00fcd", "SUED"), "sued");  // the cloud's name, other case
  EXPECT_EQ(local_project_name({"Site A"}, "\r\n Site A \r\n", "SITE A"), "Site A");
  EXPECT_EQ(local_project_name({}, "\r\n Site A \r\n", "SITE A"), "Site A");  // no folder: no blanks in its name
}

}  // namespace
}  // namespace zarvo
