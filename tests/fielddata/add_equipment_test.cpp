// Equipment registration against the fake service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "field_fixture.h"
#include "fielddata/add_equipment.h"

namespace zarvo {
namespace {

using nlohmann::ordered_json;

// Checks how machine folders on disk become equipment on the fake service. A test first arranges
// folders with machine(), plus known equipment or faults on srv, then calls run() for one
// registration pass. It judges the pass from outside: created() reads the request bodies from the
// service's journal, and lines_from() picks log lines by their level and text. Arrangement has to
// come before run(), since that call does the whole pass. Journal and log keep growing within a
// test, so tests that run several cases clear the journal or compare counts.
class Equipment : public test::FieldTest {
 protected:
  void SetUp() override {
    FieldTest::SetUp();
    project_uuid = add_project("Site A");
    // The id exists only once the fake has the project, so this lookup by name must follow
    // add_project().
    project = Project{srv.project_by_name("Site A")->id, project_uuid, "Site A"};
  }

  static std::filesystem::path folder_of(add_equipment::Kind kind, const std::filesystem::path& data) {
    return kind == add_equipment::Kind::Excavator ? add_equipment::excavator_folder(data)
                                                  : add_equipment::rover_folder(data);
  }

  // A machine: a folder in its machine folder.
  void machine(add_equipment::Kind kind, const std::string& name) {
    // Missing parents are created too, so this also works after a test has removed the machine
    // folders. A folder that already exists is no error.
    std::filesystem::create_directories(folder_of(kind, data) / name);
  }

  // Settings and net configuration are taken anew at each call, so changes a test made before it
  // count. Exceptions pass through to the test, which the throw checks rely on.
  void run() { add_equipment::addEquipment(settings(), net(), project, api_key, srv.base_url(), hed); }

  // The bodies of the creations, in the order sent.
  std::vector<ordered_json> created() {
    std::vector<ordered_json> out;
    // Refused creations are in the journal as well, so this counts attempts, not stored equipment.
    // A body that is not JSON makes parse throw and fails the test.
    for (const auto& e : srv.journal("POST /v1/equipment")) out.push_back(ordered_json::parse(e.body));
    return out;
  }

  std::vector<std::string> lines_from(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : log.lines())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

  std::string project_uuid;
  Project project;
};

TEST_F(Equipment, UnknownMachinesAreCreatedWithTheirKindsBody) {
  // Known in another project of the user, in other letter case: not created again.
  std::string other = add_project("Depot");
  srv.add_equipment(other, {{"name", "BAGGER1"}, {"type", "EXCAVATOR"}});
  // The umlaut matters: GRÄDER must match the folder gräder, which a comparison folding only ASCII
  // letters would miss. With BAGGER1 also known, two of the four folders remain to be created.
  srv.add_equipment(other, {{"name", "GRÄDER"}, {"type", "EXCAVATOR"}});
  machine(add_equipment::Kind::Excavator, "Bagger1");
  machine(add_equipment::Kind::Excavator, "gräder");
  machine(add_equipment::Kind::Excavator, "Bagger2");
  machine(add_equipment::Kind::Rover, "R10");

  run();

  auto bodies = created();
  ASSERT_EQ(bodies.size(), 2u);
  const ordered_json excavator = {{"name", "Bagger2"},         {"vendor", "zarvo"},
                                  {"type", "EXCAVATOR"},         {"identifier", "Bagger2"},
                                  {"activeProjectUuid", project_uuid}, {"organizationUuid", settings().organization_uuid}};
  const ordered_json rover = {{"name", "R10"},
                              {"vendor", "infrakit"},
                              {"type", "ROVER"},
                              {"identifier", "R10"},
                              {"activeProjectUuid", project_uuid},
                              {"organizationUuid", settings().organization_uuid}};
  // ordered_json compares key order too: the six members in this order.
  EXPECT_EQ(bodies[0], excavator);
  // Excavators are sent before rovers, so the rover's body comes second.
  EXPECT_EQ(bodies[1], rover);

  for (const auto& e : srv.journal("POST /v1/equipment")) {
    EXPECT_EQ(e.header("Authorization"), "Bearer " + api_key);
    EXPECT_EQ(e.header("Content-Type"), "application/json");
    EXPECT_EQ(e.header("Accept"), "*/*");
  }
  // The INFO line carries the answer's body as it came.
  auto r10 = srv.equipment(project_uuid);
  // BAGGER1 and GRÄDER were added to Depot, so this project holds just the two new records, with
  // R10 second.
  ASSERT_EQ(r10.size(), 2u);
  EXPECT_TRUE(log.contains("INFO - Added NEW Equipment - R10:" + r10[1].record.dump() +
                           " Have you enabled this equipment for this project in Infrakit?"));
}

TEST_F(Equipment, EmptyMachineFoldersOnlyReadTheLists) {
  // With Site A from SetUp this makes two projects, hence one project list and two equipment lists
  // below.
  add_project("Depot");
  run();
  const std::vector<std::string> expected = {"GET /v1/projects", "GET /v1/equipment/by-project/{uuid}",
                                             "GET /v1/equipment/by-project/{uuid}"};
  std::vector<std::string> got;
  for (const auto& e : srv.journal()) got.push_back(e.endpoint);
  // Comparing the whole sequence also proves that no POST was sent.
  EXPECT_EQ(got, expected);
}

TEST_F(Equipment, ANameInBothFoldersIsCreatedOnceOfEachType) {
  machine(add_equipment::Kind::Excavator, "M1");
  // The names differ only in letter case, which counts as the same name within a type. Both are
  // still created because the types differ.
  machine(add_equipment::Kind::Rover, "m1");
  run();
  auto bodies = created();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["name"], "M1");
  EXPECT_EQ(bodies[0]["type"], "EXCAVATOR");
  EXPECT_EQ(bodies[1]["name"], "m1");
  EXPECT_EQ(bodies[1]["type"], "ROVER");
}

TEST_F(Equipment, ARefusedCreationIsLoggedAndTheNextMachineFollows) {
  machine(add_equipment::Kind::Excavator, "B1");
  machine(add_equipment::Kind::Rover, "R1");
  // Without repeat() the fault answers one request: B1 gets the 403, and R1, sent next, is stored.
  srv.add_fault(fake::Fault::answer("POST /v1/equipment", 403, R"({"message":"no rights"})"));
  run();
  EXPECT_EQ(created().size(), 2u);
  // A refusal is no new equipment.
  EXPECT_TRUE(log.contains(R"(ERROR - Equipment could not be added - B1: HTTP status 403 {"message":"no rights"})"));
  EXPECT_FALSE(log.contains(
      R"(INFO - Added NEW Equipment - B1:{"message":"no rights"} Have you enabled this equipment for this project in Infrakit?)"));
  ASSERT_EQ(srv.equipment(project_uuid).size(), 1u);
  EXPECT_EQ(srv.equipment(project_uuid)[0].record["name"], "R1");
}

// One odd item is passed over with one WARNING; every other machine and project still counts.
TEST_F(Equipment, OddItemsArePassedOverAndTheRestGoesOn) {
  const std::string depot = add_project("Depot"), other = add_project("Other firm");
  srv.add_equipment(depot, {{"name", nullptr}, {"type", "EXCAVATOR"}});
  // One record has a null name and this one has no name member; both must give the same warning.
  // Bagger1 comes after them, so it is recognised as known only if reading goes on past the odd
  // records.
  srv.add_equipment(depot, {{"type", "ROVER"}});
  srv.add_equipment(depot, {{"name", "Bagger1"}, {"type", "EXCAVATOR"}});
  // Another firm's project: its equipment list is refused.
  srv.add_fault(fake::Fault::answer("GET /v1/equipment/by-project/{uuid}", 403, R"({"message":"Forbidden"})")
                    .only(other)
                    .repeat(-1));
  machine(add_equipment::Kind::Excavator, "Bagger1");            // known in Depot
  // The literal is split because a hex escape takes in every hex digit that follows, so the 2
  // would otherwise become part of it.
  machine(add_equipment::Kind::Excavator, "Bagger\x9f" "2");  // not UTF-8
  machine(add_equipment::Kind::Excavator, "Bagger3");
  machine(add_equipment::Kind::Rover, "R\xe9");  // Latin-1, not UTF-8
  machine(add_equipment::Kind::Rover, "R10");

  ASSERT_NO_THROW(run());

  auto bodies = created();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["name"], "Bagger3");
  EXPECT_EQ(bodies[1]["name"], "R10");
  auto warnings = lines_from("WARNING - ");
  // One refused list, two records without a name and two folder names that are not UTF-8 make
  // five.
  EXPECT_EQ(warnings.size(), 5u) << testing::PrintToString(warnings);
  EXPECT_EQ(lines_from("WARNING - equipment list of project Other firm cannot be read, passed over: ").size(), 1u);
  EXPECT_EQ(lines_from("WARNING - equipment record without a name in project Depot, passed over: ").size(), 2u);
  EXPECT_EQ(lines_from("WARNING - machine folder entry ").size(), 2u);
  EXPECT_TRUE(lines_from("ERROR - ").empty());
}

// Only folders are machines: a note, Windows' Thumbs.db and desktop.ini, and links (even to a
// folder) are left out without a WARNING.
TEST_F(Equipment, FilesAndLinksInAMachineFolderAreNoMachines) {
  const auto bagger = add_equipment::excavator_folder(data), rover = add_equipment::rover_folder(data);
  write(bagger / "Notes.txt", "Ölwechsel\n");
  write(bagger / "Thumbs.db", "");
  write(rover / "desktop.ini", "[.ShellClassInfo]\n");
  machine(add_equipment::Kind::Excavator, "Bagger1");
  machine(add_equipment::Kind::Rover, "R10");
  // Links where the system makes them (a Windows account may lack the right).
  for (auto [target, link] : {std::pair{bagger / "Bagger1", bagger / "Bagger1-link"},
                              std::pair{bagger / "Notes.txt", rover / "R-notes"}}) {
    // With an error code create_symlink does not throw, so a system that refuses links still runs
    // the rest of the test.
    std::error_code ec;
    std::filesystem::create_symlink(target, link, ec);
    // If the call reports success but left something other than a link, it is removed; a real
    // folder there would rightly count as a machine.
    if (!ec && !std::filesystem::is_symlink(link)) std::filesystem::remove_all(link);
  }

  run();

  std::vector<std::string> names;
  for (const auto& b : created()) names.push_back(b["type"].get<std::string>() + " " + b["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"EXCAVATOR Bagger1", "ROVER R10"}));
  EXPECT_TRUE(lines_from("WARNING - ").empty()) << testing::PrintToString(lines_from("WARNING - "));
  EXPECT_TRUE(lines_from("ERROR - ").empty());
}

// An excavator-only or rover-only PC: the missing folder gives no machines, the other one's
// are registered. With neither there, one WARNING, and the lists are read as with empty
// folders.
TEST_F(Equipment, AMissingMachineFolderGivesNoMachinesOfItsKind) {
  struct Case {
    const char* what;
    bool excavators, rovers;
    std::vector<std::string> created;
    std::size_t warnings;
  };
  const std::vector<Case> cases = {
      {"no rover folder", true, false, {"E1"}, 0},
      {"no excavator folder", false, true, {"R1"}, 0},
      {"neither", false, false, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes away what SetUp or the previous case created, so each case starts with neither folder.
    std::filesystem::remove_all(data / "current" / "Maschine");
    if (c.excavators) machine(add_equipment::Kind::Excavator, "E1");
    if (c.rovers) machine(add_equipment::Kind::Rover, "R1");
    srv.clear_journal();
    // The log is not emptied between cases, so only the growth in warnings belongs to this one.
    const std::size_t warnings_before = lines_from("WARNING - ").size();

    ASSERT_NO_THROW(run());

    std::vector<std::string> names;
    for (const auto& b : created()) names.push_back(b["name"].get<std::string>());
    EXPECT_EQ(names, c.created);
    const auto warnings = lines_from("WARNING - ");
    // An ASSERT, because back() below needs at least one warning to exist.
    ASSERT_EQ(warnings.size() - warnings_before, c.warnings) << testing::PrintToString(warnings);
    if (c.warnings) {
      EXPECT_TRUE(warnings.back().starts_with("WARNING - neither machine folder exists (")) << warnings.back();
    }
    EXPECT_EQ(srv.journal("GET /v1/projects").size(), 1u);
    EXPECT_TRUE(lines_from("ERROR - ").empty());
  }
}

TEST_F(Equipment, FailuresEndTheRegistrationBeforeAnyCreation) {
  struct Case {
    const char* what;
    std::function<void(fake::Server&)> arrange;
    std::size_t requests;  // sent before the failure
  };
  const std::vector<Case> cases = {
      {"project list is not a list",
       [](fake::Server& s) { s.add_fault(fake::Fault::answer("GET /v1/projects", 401, R"({"message":"bad key"})")); }, 1},
      {"project list not JSON", [](fake::Server& s) { s.add_fault(fake::Fault::not_json("GET /v1/projects")); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directories(add_equipment::excavator_folder(data));
    std::filesystem::create_directories(add_equipment::rover_folder(data));
    // A machine that would be created if the lists could be read. Without it, an empty created()
    // would prove nothing.
    machine(add_equipment::Kind::Excavator, "B1");
    // Faults and requests of the previous case would otherwise distort this one's request count.
    srv.clear_faults();
    srv.clear_journal();
    c.arrange(srv);
    EXPECT_ANY_THROW(run());
    // One request means the pass stopped at the project list and read no equipment list.
    EXPECT_EQ(srv.journal().size(), c.requests);
    EXPECT_TRUE(created().empty());
  }
}

}  // namespace
}  // namespace zarvo
