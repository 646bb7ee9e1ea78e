// The pilot-data and device folders of every project, and the local skeletons of new
// projects, against the fake service.
#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "sync/provision.h"
#include "sync/sync_fixture.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::entries_of;

// Path as the fake service looks it up, with a leading slash. The name sent in a POST has none, so
// kPilot + "/op1_4711" finds the device folder while the request carries just "op1_4711".
const std::string kPilot = "/00 ZARVO-PILOT-DATA";

// Fixture for the two provisioning steps. Tests prepare projects on the fake service, call
// load_projects() to bring them into the agent's memory, run a step with a pass, then compare
// three records: the service's folders, its journal of requests and the captured log. Projects
// added after load_projects() would not be in the list the steps work from.
class Provision : public test::SyncServiceTest {
 protected:
  // Rebuilds the start of a project's log line, where i counts from 1 and the uuid is cut to eight
  // characters: project 2 of 3 named Site B with uuid 0123456789abcdef gives "[2/3] Site B
  // (01234567...)". A uuid shorter than eight characters would be shown whole.
  std::string prefix(std::size_t i, std::size_t n, const std::string& name, const std::string& uuid) {
    return "[" + std::to_string(i) + "/" + std::to_string(n) + "] " + name + " (" + uuid.substr(0, 8) + "...)";
  }
  // Folder creations in the order the service received them; tests rely on that order to tell a
  // pilot-data folder from the device folder made inside it.
  std::vector<fake::JournalEntry> folder_posts() { return srv.journal("POST /v1/folder"); }
};

// With an empty project list the steps must not touch the service or the disk. The journal is
// cleared after loading, so that the request for the list itself does not count.
TEST_F(Provision, NoProjectsSkipsBothSteps) {
  load_projects();
  srv.clear_journal();
  create_00_ZARVO_FOLDER(pass());
  getAllProjectsIfNotLocal(pass());
  EXPECT_TRUE(log.contains("WARNING - No projects (allprojectsUser empty) → step over create_00_ZARVO_FOLDER"));
  EXPECT_TRUE(lines_from("INFO - create_00_ZARVO_FOLDER").empty());
  EXPECT_TRUE(srv.journal().empty());
  EXPECT_TRUE(entries_of(site_root()).empty());
}

// The three states need two, one and no creations, so three POSTs in total. Their order matters
// too: in A the device folder can be made only after its parent, because its request names the
// parent's uuid.
TEST_F(Provision, CreatesWhatIsMissingInEveryProject) {
  // A: nothing below root. B: the pilot-data folder only. C: both, the device folder made
  // for another user on this PC.
  const std::string a = add_project("Site A"), b = add_project("Site B"), c = add_project("Site C");
  // Kept to prove later that B's device folder goes into the folder that was already there and not
  // into a new twin.
  const std::string b_pilot = srv.ensure_folder_path(b, kPilot);
  srv.ensure_folder_path(c, kPilot + "/anna_4711");
  load_projects();
  srv.clear_journal();

  create_00_ZARVO_FOLDER(pass());

  for (const auto& p : {a, b, c}) {
    ASSERT_TRUE(srv.folder_by_path(p, kPilot)) << p;
  }
  EXPECT_TRUE(srv.folder_by_path(a, kPilot + "/op1_4711"));
  EXPECT_TRUE(srv.folder_by_path(b, kPilot + "/op1_4711"));
  // The part after the underscore, 4711, identifies the PC; the user name before it does not
  // matter. A second user on the same PC therefore must not get a second device folder.
  EXPECT_FALSE(srv.folder_by_path(c, kPilot + "/op1_4711")) << "anna_4711 counts as this PC's folder";

  const auto posts = folder_posts();
  // By index: 0 is A's pilot-data folder, 1 is A's device folder inside it, 2 is B's device
  // folder. C sends nothing.
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(query_value(posts[0], "parentUuid"), srv.root_folder(a));
  EXPECT_EQ(query_value(posts[0], "name"), "00 ZARVO-PILOT-DATA");
  EXPECT_EQ(query_value(posts[1], "parentUuid"), srv.folder_by_path(a, kPilot)->uuid);
  EXPECT_EQ(query_value(posts[1], "name"), "op1_4711");
  EXPECT_EQ(query_value(posts[2], "parentUuid"), b_pilot);
  for (const auto& p : posts) EXPECT_EQ(p.header("Authorization"), "Bearer " + api_key);

  const std::string pa = prefix(1, 3, "Site A", a), pb = prefix(2, 3, "Site B", b), pc = prefix(3, 3, "Site C", c);
  const std::string new_pilot = srv.folder_by_path(a, kPilot)->uuid;
  // The whole sequence is compared, so an additional, missing or reordered line fails the test. C
  // has just its getFolders line, because nothing is created there.
  std::vector<std::string> expected = {
      "INFO - create_00_ZARVO_FOLDER: begin for 3 projects",
      "DEBUG - " + pa + " → call getFolders",
      "INFO - " + pa + " → creating 00 ZARVO-PILOT-DATA",
      "INFO - " + pa + " → 00 ZARVO-PILOT-DATA created (uuid: " + new_pilot.substr(0, 8) + "...)",
      "INFO - " + pa + " → creating user folder: op1_4711",
      "INFO - " + pa + " → user folder created",
      "DEBUG - " + pb + " → call getFolders",
      "INFO - " + pb + " → creating user folder: op1_4711",
      "INFO - " + pb + " → user folder created",
      "DEBUG - " + pc + " → call getFolders",
      "INFO - create_00_ZARVO_FOLDER → done",
  };
  // The "getFolders OK" lines hold a measured time that differs from run to run, so they are taken
  // out here and one of them is checked by its shape below.
  std::vector<std::string> got;
  for (const auto& l : log.lines())
    if (l.find("getFolders OK") == std::string::npos && !l.empty()) got.push_back(l);
  EXPECT_EQ(got, expected);
  // The timing line: the number of records and one decimal.
  const auto ok = lines_from("DEBUG - " + pb + " getFolders OK (");
  // B's count is 2, the root and the pilot-data folder, since the listing is read before the
  // device folder is made. The line ends like "0.1s)": the fourth character from the end is the
  // decimal point, which proves a single decimal.
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_NE(ok[0].find(" getFolders OK (2 folders, elapsed "), std::string::npos) << ok[0];
  EXPECT_EQ(ok[0].substr(ok[0].size() - 4, 1), ".");
  EXPECT_EQ(ok[0].substr(ok[0].size() - 2), "s)");
}

// Each case spoils the creation of A's pilot-data folder and expects one ERROR for A, no attempt
// at its device folder, and a complete B. A failure in one project must never stop the ones behind
// it.
TEST_F(Provision, FailedCreationsAreLoggedAndTheNextProjectFollows) {
  struct Case {
    const char* what;
    fake::Fault fault;
    std::string line;  // what the ERROR line holds after the prefix
  };
  // The expected texts show what the log can still tell: a refused request has its HTTP status, an
  // unusable answer has its text, and a dropped connection has no status at all, hence "N/A".
  const std::vector<Case> cases = {
      {"refused", fake::Fault::answer("POST /v1/folder", 403, R"({"message":"forbidden"})"),
       " → POST failed: HTTP status 403 | status=403"},
      {"not JSON", fake::Fault::not_json("POST /v1/folder", 200), " → POST failed: "},
      {"no uuid", fake::Fault::answer("POST /v1/folder", 200, R"({"name":"x"})"),
       " → Error in answer from API: the answer has no \"uuid\" | text={\"name\":\"x\"}"},
      {"connection dropped", fake::Fault::close("POST /v1/folder"), " | status=N/A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one service, so the case name goes into the project names to keep them
    // distinct.
    const std::string a = add_project(std::string("A ") + c.what), b = add_project(std::string("B ") + c.what);
    // The list is rebuilt with just this case's two projects. Otherwise projects of earlier cases
    // would take part, and the numbering would no longer be [1/2] and [2/2].
    agent.memory.allprojectsUser = ordered_json::array();
    for (const auto& p : getAllProjects(net(), agent.settings.baseUrl, api_key))
      if (p["uuid"] == a || p["uuid"] == b) agent.memory.allprojectsUser.push_back(p);
    srv.add_fault(c.fault);
    // The captured log grows over all cases; starting at this index keeps the errors of earlier
    // cases out of the count.
    const std::size_t seen = log.lines().size();

    create_00_ZARVO_FOLDER(pass());

    const auto lines = log.lines();
    const std::string pa = prefix(1, 2, std::string("A ") + c.what, a);
    std::vector<std::string> errors;
    for (std::size_t i = seen; i < lines.size(); ++i)
      if (lines[i].rfind("ERROR - ", 0) == 0) errors.push_back(lines[i]);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("ERROR - " + pa + " → ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(c.line), std::string::npos) << errors[0];
    // The wording of the parser's message is left open, so this case's expected text stops after
    // "POST failed: " and the status is checked on its own.
    if (std::string(c.what) == "not JSON") {
      EXPECT_NE(errors[0].find(" | status=200"), std::string::npos) << errors[0];
    }
    // No device folder is attempted in A; B is provisioned whole.
    EXPECT_FALSE(srv.folder_by_path(a, kPilot + "/op1_4711"));
    EXPECT_TRUE(srv.folder_by_path(b, kPilot + "/op1_4711"));
    EXPECT_EQ(lines.back(), "INFO - create_00_ZARVO_FOLDER → done");
  }
}

// The answer is delayed by 3 against an idle limit of 0.3, a factor of ten, so a slow machine does
// not change the outcome. A time-out has its own message instead of "POST failed", and like other
// failures it skips the device folder, whose parent uuid is unknown.
TEST_F(Provision, AnAnswerLaterThanTheTimeOutIsATimeOut) {
  agent.settings.provision_timeouts.pilot_folder.idle = 0.3;
  const std::string a = add_project("Site A"), b = add_project("Site B");
  load_projects();
  srv.add_fault(fake::Fault::delayed("POST /v1/folder", 3));

  create_00_ZARVO_FOLDER(pass());

  EXPECT_TRUE(log.contains("ERROR - " + prefix(1, 2, "Site A", a) + " → TIMEOUT while creating 00 ZARVO-PILOT-DATA"));
  EXPECT_TRUE(lines_from("INFO - " + prefix(1, 2, "Site A", a) + " → creating user folder").empty());
  EXPECT_TRUE(srv.folder_by_path(b, kPilot + "/op1_4711"));
}

// Two ways to have no usable listing. The root is found by its exact name, so "Root" does not
// match even with path "/" and depth 0; and "status": false counts as a failure although HTTP says
// 200. C, last in the list, still gets both folders.
TEST_F(Provision, ProjectsWithoutRootOrListingAreSkipped) {
  const std::string a = add_project("Site A"), b = add_project("Site B"), c = add_project("Site C");
  load_projects();
  // A lists no folder named "root"; B's listing says "status": false.
  srv.add_fault(fake::Fault::answer(
                    "GET /v1/project/{uuid}/folders", 200,
                    R"({"status":true,"folders":[{"uuid":"f1","name":"Root","folderPath":"/","depth":0}]})")
                    .only(a));
  srv.add_fault(fake::Fault::answer("GET /v1/project/{uuid}/folders", 200, R"({"status":false})").only(b));
  create_00_ZARVO_FOLDER(pass());

  EXPECT_TRUE(log.contains("ERROR - " + prefix(1, 3, "Site A", a) + " → NOT FOUND root UUID → overstep project"));
  EXPECT_EQ(lines_from("ERROR - " + prefix(2, 3, "Site B", b) + " getFolders failed: ").size(), 1u);
  const auto posts = folder_posts();
  ASSERT_EQ(posts.size(), 2u) << "only Site C gets folders";
  EXPECT_EQ(query_value(posts[0], "parentUuid"), srv.root_folder(c));
}

// Separates a bad entry from a bad list: an entry without uuid or name costs a WARNING and the
// pass goes on, while a list that is not an array makes both steps throw.
TEST_F(Provision, EntriesWithoutUuidOrNameArePassedOverAndABadListEndsTheStep) {
  const std::string a = add_project("Site A");
  load_projects();
  // A null uuid, a missing name, no object at all: one WARNING each, Site A still gets its folders.
  agent.memory.allprojectsUser.push_back(ordered_json::parse(R"({"id":7,"uuid":null,"name":"Lonely"})"));
  agent.memory.allprojectsUser.push_back(ordered_json::parse(R"({"uuid":"0123456789abcdef"})"));
  agent.memory.allprojectsUser.push_back(nullptr);
  create_00_ZARVO_FOLDER(pass());
  EXPECT_EQ(lines_from("WARNING - [2/4] Lonely (???...) → the project list gives this project no uuid or name: passed over").size(), 1u);
  EXPECT_EQ(lines_from("WARNING - [3/4] withou name (01234567...) → the project list gives this project no uuid or name").size(), 1u);
  EXPECT_EQ(lines_from("WARNING - [4/4] → the project list gives this project no uuid or name").size(), 1u);
  EXPECT_EQ(lines_from("ERROR - ").size(), 0u);
  const auto posts = folder_posts();
  ASSERT_EQ(posts.size(), 2u) << "Site A gets both folders";
  EXPECT_EQ(query_value(posts[0], "parentUuid"), srv.root_folder(a));
  // The skeleton step passes over them as well, without a word.
  std::filesystem::create_directories(site_root());
  log.lines();
  getAllProjectsIfNotLocal(pass());
  EXPECT_TRUE(std::filesystem::is_directory(site_root() / "Site A"));
  EXPECT_FALSE(std::filesystem::exists(site_root() / "Lonely"));

  // An error object in place of the array, as a refused request for the list might leave it.
  // Treating it as an empty list would hide the failure.
  agent.memory.allprojectsUser = ordered_json::parse(R"({"message":"Unauthorized"})");
  EXPECT_THROW(create_00_ZARVO_FOLDER(pass()), std::runtime_error);
  EXPECT_THROW(getAllProjectsIfNotLocal(pass()), std::runtime_error);
}

// ---------------------------------------------------------------------------------------
// Local skeletons

TEST_F(Provision, NewProjectGetsSkeletonAndTheFirstLocOfTheFirstDeviceFolder) {
  // Here any device folder may supply the .loc file, not just this PC's: neither anna_1 nor ben_2
  // ends in 4711. The first folder holds a file of another type and two .loc files, so the result
  // shows both the filter and the stop after the first match.
  const std::string p = add_project("Site N");
  const std::string first = srv.ensure_folder_path(p, kPilot + "/anna_1");
  const std::string second = srv.ensure_folder_path(p, kPilot + "/ben_2");
  srv.add_document(first, "a.txt", "text");
  srv.add_document(first, "Baustelle.loc", "LOC-1");
  srv.add_document(first, "x.loc", "LOC-2");
  srv.add_document(second, "y.loc", "LOC-3");
  load_projects();

  getAllProjectsIfNotLocal(pass());

  const fs::path folder = site_root() / "Site N";
  EXPECT_EQ(entries_of(folder), (std::vector<std::string>{"Baustelle.loc", "Gewerk", "Homogenbereichsassistent",
                                                          "Lokalisierung", "Sicher"}));
  EXPECT_EQ(test::slurp(folder / "Baustelle.loc"), "LOC-1");
  EXPECT_TRUE(log.contains("INFO - This project: Site N is not yet on this PC. It will be downloaded from Infrakit."));
  EXPECT_EQ(lines_from("INFO - Download finished.").size(), 1u);
  // Only the first device folder is listed for documents before the plans folders are read.
  const auto listed = srv.journal("GET /v1/folder/{uuid}/documents");
  ASSERT_FALSE(listed.empty());
  EXPECT_NE(listed[0].path.find(first), std::string::npos);
  // ben_2 is never asked for its documents, because anna_1 already gave a match.
  for (const auto& e : listed) EXPECT_EQ(e.path.find(second), std::string::npos);
  EXPECT_EQ(srv.journal("POST /v1/document/{uuid}/async-download").size(), 1u);
}

// No document qualifies, so the search goes through both device folders and the project ends with
// the bare skeleton.
TEST_F(Provision, NewProjectWithoutLocDocumentsDownloadsNothing) {
  const std::string p = add_project("Site N");
  srv.add_document(srv.ensure_folder_path(p, kPilot + "/anna_1"), "plan.xml", "x");
  srv.ensure_folder_path(p, kPilot + "/ben_2");
  srv.add_document(srv.ensure_folder_path(p, kPilot + "/ben_2/Sub"), "deep.loc", "x");  // not a device folder
  // Names that end in "loc" without a character before, or only in another letter case.
  srv.add_document(srv.folder_by_path(p, kPilot + "/ben_2")->uuid, "loc", "x");
  srv.add_document(srv.folder_by_path(p, kPilot + "/ben_2")->uuid, "Site.LOC", "x");
  load_projects();

  getAllProjectsIfNotLocal(pass());

  EXPECT_EQ(entries_of(site_root() / "Site N"),
            (std::vector<std::string>{"Gewerk", "Homogenbereichsassistent", "Lokalisierung", "Sicher"}));
  // Two device folders, two such lines, even though nothing was downloaded; the nested Sub folder
  // adds none.
  EXPECT_EQ(lines_from("INFO - Download finished.").size(), 2u);
  EXPECT_TRUE(srv.journal("POST /v1/document/{uuid}/async-download").empty());
}

// Local data wins over the service: an existing folder or file is neither filled nor replaced.
// Names from the service that could lead out of their folder are refused with a WARNING, and the
// rest of the work goes on.
TEST_F(Provision, ExistingLocalFoldersAndUnsafeNamesAreLeftAlone) {
  add_project("Site A");        // local "site a": same project, other letter case
  add_project("Taken");         // a file of that name is in the site root
  add_project("..");            // would leave the site root
  const std::string w = add_project("Weird");
  srv.add_document(srv.ensure_folder_path(w, kPilot + "/anna_1"), "..\\evil.loc", "x");
  fs::create_directory(site_root() / "site a");
  test::spit(site_root() / "Taken", "a file");
  load_projects();
  srv.clear_journal();

  getAllProjectsIfNotLocal(pass());

  EXPECT_TRUE(entries_of(site_root() / "site a").empty());
  EXPECT_EQ(test::slurp(site_root() / "Taken"), "a file");
  EXPECT_TRUE(lines_from("INFO - This project: Site A ").empty());
  // A file does not count as the project's local folder, so Taken is announced as new, yet the
  // file keeps its content. Site A is not announced, since "site a" already stands for it.
  EXPECT_EQ(lines_from("INFO - This project: Taken ").size(), 1u);
  EXPECT_EQ(lines_from("WARNING - project name \"..\" cannot be a local folder name").size(), 1u);
  EXPECT_EQ(lines_from("WARNING - document name \"..\\evil.loc\" cannot be a local file name").size(), 1u);
  EXPECT_EQ(entries_of(site_root() / "Weird"),
            (std::vector<std::string>{"Gewerk", "Homogenbereichsassistent", "Lokalisierung", "Sicher"}));
  // Joining ".." to the site root would give its parent, "current", and the skeleton's folders
  // would appear here beside Baustelle.
  EXPECT_EQ(entries_of(work.path() / "zarvo-pilot-data" / "current"), std::vector<std::string>{"Baustelle"});
  EXPECT_TRUE(srv.journal("POST /v1/document/{uuid}/async-download").empty());
}

// Unlike create_00_ZARVO_FOLDER, which logs a failed listing and goes on, this step throws to its
// caller.
TEST_F(Provision, FailuresOfTheSkeletonStepReachTheCaller) {
  add_project("Site N");
  load_projects();
  srv.add_fault(fake::Fault::answer("GET /v1/project/{uuid}/folders", 200, R"({"status":false})"));
  EXPECT_THROW(getAllProjectsIfNotLocal(pass()), std::runtime_error);
  // The skeleton made before the failure stays, so the project is not handled again.
  EXPECT_TRUE(fs::is_directory(site_root() / "Site N" / "Sicher"));
  srv.clear_journal();
  getAllProjectsIfNotLocal(pass());
  EXPECT_TRUE(srv.journal().empty());

  // The step does not create a missing site root; it reports it as a filesystem_error.
  fs::remove_all(site_root());
  EXPECT_THROW(getAllProjectsIfNotLocal(pass()), fs::filesystem_error);
}

// Names are not unique on the service, so one of the twins must be chosen the same way in each
// pass. Another PC's folder, ben_9999, carries no weight: it lies in A's second twin and B's
// first, and neither is chosen for it.
TEST_F(Provision, TwinPilotDataFoldersTakeTheOneWithTheDeviceFolderElseTheFirst) {
  // Zero makes the second round read the projects again; with a recheck time they would be skipped
  // and nothing would be compared.
  agent.settings.provision_recheck_seconds = 0;
  // A: two pilot-data folders, neither holds this PC's folder. B: the second one holds it.
  const std::string a = add_project("Site A"), b = add_project("Site B");
  const std::string a1 = srv.add_folder(srv.root_folder(a), "00 ZARVO-PILOT-DATA");
  const std::string a2 = srv.add_folder(srv.root_folder(a), "00 ZARVO-PILOT-DATA");
  srv.add_folder(a2, "ben_9999");
  const std::string b1 = srv.add_folder(srv.root_folder(b), "00 ZARVO-PILOT-DATA");
  const std::string b2 = srv.add_folder(srv.root_folder(b), "00 ZARVO-PILOT-DATA");
  srv.add_folder(b1, "ben_9999");
  srv.add_folder(b2, "op1_4711");
  load_projects();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first pass" : "second pass");
    srv.clear_journal();
    const std::size_t logged = log.lines().size();
    // The WARNING is given once per pass, so each round needs a new pass to see it again, and both
    // calls below must share that one.
    Pass& p = new_pass();
    create_00_ZARVO_FOLDER(p);
    create_00_ZARVO_FOLDER(p);  // the same pass meets them again: no second WARNING
    const auto posts = folder_posts();
    if (round == 0) {
      // The single POST is A's device folder, placed in the first twin. B needs none, as its
      // second twin already holds op1_4711.
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_EQ(query_value(posts[0], "parentUuid"), a1);
      EXPECT_EQ(query_value(posts[0], "name"), "op1_4711");
    } else {
      EXPECT_TRUE(posts.empty()) << "the device folder made in the first is found; no third pilot-data folder";
    }
    // Only the reason given for A changes between rounds: the first round picks a1 for being
    // listed first, and the second finds there the device folder made in the first.
    const std::vector<std::string> warnings = {
        "WARNING - The project Site A holds 2 folders \"00 ZARVO-PILOT-DATA\" below its root folder: the one with "
        "uuid " + a1 + (round == 0 ? " (the first listed; none holds this PC's device folder)" : " (it holds this PC's device folder)") +
            " is used, the others are left alone",
        "WARNING - The project Site B holds 2 folders \"00 ZARVO-PILOT-DATA\" below its root folder: the one with "
        "uuid " + b2 + " (it holds this PC's device folder) is used, the others are left alone",
    };
    std::vector<std::string> got;
    const auto lines = log.lines();
    for (std::size_t i = logged; i < lines.size(); ++i)
      if (lines[i].starts_with("WARNING - The project")) got.push_back(lines[i]);
    EXPECT_EQ(got, warnings);
  }
  EXPECT_EQ(srv.folder_by_path(a, kPilot + "/op1_4711")->parent_uuid, a1);
}

// The steps build on each other, so their order must stay: each one starts with the clock, session
// and remembered projects the previous one left. With 3600 seconds, 59 minutes (3540) is too
// early, and the 60 seconds after it reach the limit exactly, which already counts as due.
TEST_F(Provision, AProvisionedProjectIsReadAgainOnlyAfterTheRecheckTimeOrAChange) {
  test::FakeClock clk;
  agent.settings.clock = &clk;
  agent.settings.provision_recheck_seconds = 3600;
  const std::string a = add_project("Site A"), b = add_project("Site B");
  load_projects();
  // Counts the folder listings requested for one project since the journal was last cleared, by
  // looking for its uuid in the path. Repeated tries count as well.
  auto reads = [&](const std::string& uuid) {
    std::size_t n = 0;
    for (const auto& e : srv.journal("GET /v1/project/{uuid}/folders")) n += e.path.find(uuid) != std::string::npos;
    return n;
  };
  // Each step: what happens before the pass, and which projects it reads.
  struct Step {
    const char* what;
    std::function<void()> before;
    std::size_t a_reads, b_reads;
  };
  // A failed listing must not count as a check: after it A is read at once, while B, read in the
  // same pass, waits again. A new serial number or user makes the remembered result invalid for
  // both projects, since the device folder's name depends on them.
  const std::vector<Step> steps = {
      {"first pass: both are made", [] {}, 1, 1},
      {"at once again: neither", [] {}, 0, 0},
      {"59 minutes on: neither", [&] { clk.sleep(59 * 60); }, 0, 0},
      {"an hour after they were made: both", [&] { clk.sleep(60); }, 1, 1},
      {"a listing of A fails: A", [&] { clk.sleep(3600); srv.add_fault(fake::Fault::close("GET /v1/project/{uuid}/folders").only(a)); }, 1, 1},
      {"after A's failure: A at once", [] {}, 1, 0},
      {"another serial number: both", [this] { agent.session.sn = "4712"; }, 1, 1},
      {"another user: both", [this] { agent.session.username_full = "op2@example.com"; }, 1, 1},
      {"a failed pass: both", [this] { forget_provisioned_projects(agent.memory); }, 1, 1},
      {"checking every pass", [this] { agent.settings.provision_recheck_seconds = 0; }, 1, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.before();
    srv.clear_journal();
    create_00_ZARVO_FOLDER(new_pass());
    // A fault left over from this step would otherwise also hit the next one, where A is expected
    // to be read normally.
    srv.clear_faults();
    EXPECT_GE(reads(a), step.a_reads);  // a failed read may be tried again by the client
    // Keeps the zero case strict, which the lower bound above would let through: where no read is
    // expected, none may happen.
    EXPECT_EQ(reads(a) > 0, step.a_reads > 0);
    EXPECT_EQ(reads(b), step.b_reads);
  }
  // Neither creation was repeated: the folders were found.
  EXPECT_EQ(srv.journal("POST /v1/folder").size(), 0u);
}

}  // namespace
}  // namespace zarvo
