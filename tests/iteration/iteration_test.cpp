// Whole sync iterations against the fake service: from the serial number to the end step,
// and the three ways an iteration ends early.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <regex>
#include <thread>

#include "driver/driver.h"
#include "fielddata/add_equipment.h"
#include "platform/names.h"
#include "support/fake_clock.h"
#include "support/loopback_socket.h"
#include "sync/pass_listings.h"
#include "sync/state_files.h"
#include "sync/sync_fixture.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

const std::string kPilot = "/00 ZARVO-PILOT-DATA";

// A GNSS feed on loopback: answers every connection with `text` and closes it.
class FeedServer {
 public:
  explicit FeedServer(std::string text) : text_(std::move(text)) {
    fd_ = test::net::tcp_socket();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ == test::net::kNoSocket || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("feed server: cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        test::net::socket_t c = ::accept(fd_, nullptr, nullptr);
        if (c == test::net::kNoSocket) return;
        [[maybe_unused]] auto n = test::net::send_bytes(c, text_.data(), text_.size());
        test::net::close_socket(c);
      }
    });
  }
  ~FeedServer() {
    // A shutdown wakes the accepting thread on Linux; on Windows the close does.
    ::shutdown(fd_, test::net::kShutBoth);
    test::net::close_socket(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::string text_;
  test::net::socket_t fd_ = test::net::kNoSocket;
  int port_ = 0;
  std::thread thread_;
};

class Iteration : public test::SyncServiceTest {
 protected:
  void SetUp() override {
    SyncServiceTest::SetUp();
    agent.settings.serial.override_value = "4711";
    // NAVI on "Site A" with the excavator Bagger1, known to the service already.
    test::spit(agent.settings.pathActiveProjectNavi,
                     "<UserConfig><Baustelle><Name>Site A</Name><Created>2024-03-01T07:30:00.5</Created></Baustelle>"
                     "</UserConfig>");
    test::spit(agent.settings.pathActiveMaschine,
                     "<UserConfigMachine><ActualEntity>Excavator</ActualEntity><Machine><Name>Bagger1</Name>"
                     "</Machine></UserConfigMachine>");
    fs::create_directories(add_equipment::excavator_folder(agent.settings.data_root) / "Bagger1");
    fs::create_directories(add_equipment::rover_folder(agent.settings.data_root));

    site_a = add_project("Site A");
    device = srv.ensure_folder_path(site_a, kPilot + "/op1_4711");
    plans = srv.ensure_folder_path(site_a, kPilot + "/op1_4711/Plans");
    srv.ensure_folder_path(site_a, kPilot + "/op1_4711/bad\\name");
    rev2 = srv.ensure_folder_path(site_a, kPilot + "/op1_4711/Plan_A/Rev2");
    inner = srv.ensure_folder_path(site_a, kPilot + "/op1_4711/Plan_A/Rev2/Inner");  // nested: not in the tree
    bagger = srv.add_equipment(site_a, {{"name", "Bagger1"}, {"type", "EXCAVATOR"}});
    site_b = add_project("Site B");  // new to the PC and without any folder yet

    local = site_root() / "Site A";
    test::spit(local / "Trench" / "a.txt", "a");
    test::spit(local / "Sicher_PAL" / "p.txt", "p");
  }

  // One iteration as the driver runs it once signed in: `pass` through the driver's own seam,
  // then, when it completed, the driver's end step with its interval wait. The driver is made
  // anew from the settings as they stand (on the test's clock), in loop mode.
  PassOutcome iterate(Pass& pass, const std::string& interval = "60") {
    driver.reset();  // first: its end clears the problem listener the new one sets
    driver = std::make_unique<Driver>(agent.settings);
    driver->is_running = true;
    const PassOutcome outcome = driver->hooks().syncInfrakit(pass);
    if (outcome == PassOutcome::Completed) driver->finishing_sync(interval);
    return outcome;
  }
  // The same with the agent's next pass.
  PassOutcome iterate() { return iterate(new_pass()); }

  // The journal as "endpoint project-or-folder" tokens, the uuids named by role.
  std::vector<std::string> tokens() {
    std::map<std::string, std::string> role = {{site_a, "A"}, {site_b, "B"}, {device, "device"}, {bagger, "bagger"}};
    std::vector<std::string> out;
    for (const auto& e : srv.journal()) {
      std::string t = e.endpoint;
      for (const auto& [uuid, name] : role)
        if (e.path.find(uuid) != std::string::npos) t += " " + name;
      if (e.endpoint == "POST /v1/folder") t += " " + query_value(e, "name");
      out.push_back(t);
    }
    return out;
  }

  std::string site_a, site_b, device, plans, rev2, inner, bagger;
  fs::path local;
  std::unique_ptr<Driver> driver;  // of the last iteration
};

// True when `want` occurs in `got` in this order (other entries may come between).
::testing::AssertionResult in_order(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  std::size_t at = 0;
  for (const auto& g : got)
    if (at < want.size() && g == want[at]) ++at;
  if (at == want.size()) return ::testing::AssertionSuccess();
  std::string all;
  for (const auto& g : got) all += "\n  " + g;
  return ::testing::AssertionFailure() << "missing \"" << want[at] << "\" (in order) in:" << all;
}

TEST_F(Iteration, OneWholeIterationInItsOrder) {
  FeedServer feed(R"({"GNNS_Antenne_Links":X 512.125 Y 734.5 Z 12.0})");
  agent.settings.port = feed.port();
  test::FakeClock clk;
  agent.settings.clock = &clk;

  iterate();

  const auto t = tokens();
  // Before the lookup: projects, provisioning of A and B, the skeleton of B.
  EXPECT_TRUE(in_order(t, {
                              "GET /v1/projects",
                              "GET /v1/project/{uuid}/folders A",
                              "GET /v1/project/{uuid}/folders B",
                              "POST /v1/folder 00 ZARVO-PILOT-DATA",
                              "POST /v1/folder op1_4711",
                              "GET /v1/projects",
                              "GET /v1/project/{uuid}/folders B",
                              "GET /v1/folder/{uuid}/documents",
                              "GET /v1/project/{uuid}/folders B",
                          }));
  // From the lookup on: equipment, position, first level, device tree, download step. The
  // folder tree is read by the lookup, and once more only because the first-level matching
  // created folders; the walk creates none, so the step reads nothing after it.
  const std::vector<std::string> tail = {
      "GET /v1/project/{uuid}/folders A",               // lookup, also the first level's listing
      "GET /v1/equipment/by-project/{uuid} A",          // machine uuid
      "POST /v1/equipment/{uuid}/position bagger",      // position
      "POST /v1/folder Sicher_PAL",                     // local names missing in the cloud
      "POST /v1/folder Trench",
      "GET /v1/project/{uuid}/folders A",               // after the creations: the device tree listing
      "GET /v1/folder/{uuid}/documents device",         // the pass's documents listings
      "GET /v1/equipment/by-project/{uuid} A",          // upload phase
      "POST /v1/document/async-upload",
  };
  auto from = std::find(t.begin(), t.end(), "GET /v1/project/{uuid}/folders A");
  from = std::find(from + 1, t.end(), "GET /v1/project/{uuid}/folders A");  // past provisioning
  ASSERT_NE(from, t.end());
  std::vector<std::string> rest(from, t.end());
  // Local names are listed in file-system order; the two creations may come either way.
  auto pal = std::find(rest.begin(), rest.end(), "POST /v1/folder Sicher_PAL");
  auto trench = std::find(rest.begin(), rest.end(), "POST /v1/folder Trench");
  ASSERT_NE(pal, rest.end());
  ASSERT_NE(trench, rest.end());
  if (trench < pal) std::iter_swap(pal, trench);
  EXPECT_TRUE(in_order(rest, tail));
  EXPECT_EQ(std::count(rest.begin(), rest.end(), "POST /v1/folder Plans"), 0);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), "GET /v1/project/{uuid}/folders A"), 2);
  // One documents listing per folder in the whole pass: the deletion step, the download
  // phase and the upload phase share them; the upload phase lists only the folder the device
  // tree leaves out (the nested Inner), not the folder of each file.
  std::map<std::string, int> listed;
  for (const auto& e : srv.journal("GET /v1/folder/{uuid}/documents")) ++listed[e.path];
  for (const auto& [path, n] : listed) EXPECT_EQ(n, 1) << path;
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const auto& p) { return p.first.find(inner) != std::string::npos; }));
  auto last_tree_read = std::find_end(rest.begin(), rest.end(), tail.begin(), tail.begin() + 1);
  for (auto it = last_tree_read + 1; it != rest.end(); ++it)
    EXPECT_EQ(it->rfind("POST /v1/folder ", 0), std::string::npos) << "folder created after the walk: " << *it;
  EXPECT_TRUE(srv.document_by_path(site_a, kPilot + "/op1_4711/Trench", "a.txt"));

  // Cloud and disk.
  EXPECT_TRUE(srv.folder_by_path(site_b, kPilot + "/op1_4711"));
  EXPECT_TRUE(srv.folder_by_path(site_a, kPilot + "/op1_4711/Trench"));
  EXPECT_TRUE(fs::is_directory(site_root() / "Site B" / "Gewerk"));
  EXPECT_TRUE(fs::is_directory(local / "Plans"));
  EXPECT_TRUE(fs::is_directory(local / "Plan_A"));
  EXPECT_TRUE(fs::is_directory(local / "Plan_A" / "Rev2")) << "the walk follows the cloud's deeper folders";
#ifdef _WIN32
  // On Windows a folder name takes the safe form of a file name.
  EXPECT_TRUE(fs::is_directory(local / "bad_name"));
#else
  EXPECT_FALSE(fs::exists(local / "bad\\name"));
#endif
  const auto positions = srv.positions();
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].equipment_uuid, bagger);
  EXPECT_EQ(positions[0].northing, "734.5");
  EXPECT_EQ(agent.pass().machineUUID, bagger);

  // State files: the file scan without the "_PAL" folder; the known folders of the walk.
  const auto files = read_local_files(state_file(agent.settings.workdir, kLocalFiles));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(join_segments(files[0]), local / "Trench" / "a.txt");
  std::vector<std::string> tree;
  for (const auto& r : read_infrakit_folders(state_file(agent.settings.workdir, kInfrakitFolders)))
    tree.push_back(r["uuid"]);
  EXPECT_NE(std::find(tree.begin(), tree.end(), device), tree.end());
  EXPECT_NE(std::find(tree.begin(), tree.end(), plans), tree.end());
  // The walk stores the folder listing with the device filter, nested device paths included.
  EXPECT_NE(std::find(tree.begin(), tree.end(), inner), tree.end());

  // The log, in order, and the interval wait of the end step.
  const std::vector<std::string> lines = log.lines();
  const std::vector<std::string> want = {
      "INFO - Toughpad: 4711",
      "INFO - getAllProject available for user",
      "INFO - init 00_ZARVO_FOLDER->username_sn folders to all projects in infrakit",
      "INFO - create_00_ZARVO_FOLDER → done",
      "INFO - download all projects to zarvo-pilot-data if not yet available",
      "INFO - This project: Site B is not yet on this PC. It will be downloaded from Infrakit.",
      "INFO - get active project, create 00_ZARVO_Folderd, add equipment",
      "INFO - active project: Site A",
      "INFO - GNSS position has been successfully uploaded to the Infrakit: ['512.125', '734.5', '12.0']",
      "INFO - /v1/folder POST" + device + ", Trench",
#ifndef _WIN32
      "WARNING - cloud folder name \"bad\\name\" cannot be a local folder name: skipped",
#endif
      "INFO - download done in: 0.0 sec.",
      "INFO - end of sync",
  };
  EXPECT_TRUE(in_order(lines, want));
  // The upload's stability waits run on the fake clock, so its time is theirs.
  const auto upload_done = lines_from("INFO - upload done in: ");
  ASSERT_EQ(upload_done.size(), 1u);
  EXPECT_EQ(upload_done[0].substr(upload_done[0].size() - 5), " sec.");
  const auto missing = lines_from("WARNING - open local_files failed: ");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(missing[0].find("No such file or directory"), std::string::npos) << missing[0];
  EXPECT_EQ(lines_from("WARNING - creating folders tmp, sync will be in next iterationcannot open ").size(), 1u);
  EXPECT_TRUE(lines_from("ERROR - ").empty());
  const auto pauses = clk.pauses();
  ASSERT_FALSE(pauses.empty());
  EXPECT_EQ(pauses.back().kind, test::Pause::Wait);
  EXPECT_EQ(pauses.back().seconds, 60);
  EXPECT_TRUE(driver->sleeping);

  // The next iteration finds everything in place: nothing is created, the state files are read.
  srv.clear_journal();
  iterate();
  for (const auto& e : srv.journal("POST /v1/folder")) ADD_FAILURE() << "created again: " << query_value(e, "name");
  EXPECT_EQ(lines_from("WARNING - open local_files failed: ").size(), 1u);
  EXPECT_EQ(clk.pauses().back().seconds, 60);
  EXPECT_EQ(srv.journal("POST /v1/document/async-upload").size(), 0u) << "the uploaded file went up again";
}

// Each pass ends with one line of what it moved, counted in the HTTP layer: its requests are
// exactly those the service saw in that pass, the uploads' storage PUTs included, and an idle
// pass counts its own requests only.
TEST_F(Iteration, EachPassEndsWithItsTrafficLine) {
  FeedServer feed(R"({"GNNS_Antenne_Links":X 512.125 Y 734.5 Z 12.0})");
  agent.settings.port = feed.port();
  test::FakeClock clk;
  agent.settings.clock = &clk;
  const std::string prefix = "INFO - Traffic of this pass: ";
  const std::regex shape(R"(INFO - Traffic of this pass: (\d+) requests, \d+\.\d\d MB down, \d+\.\d\d MB up)");

  for (const char* pass : {"with uploads", "idle"}) {
    SCOPED_TRACE(pass);
    const std::size_t lines_before = lines_from(prefix).size();
    srv.clear_journal();
    iterate();
    const auto journal = srv.journal();
    const auto lines = lines_from(prefix);
    ASSERT_EQ(lines.size(), lines_before + 1) << "one traffic line per pass";
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines.back(), m, shape)) << lines.back();
    EXPECT_EQ(std::stoull(m[1].str()), journal.size());
    const bool put = std::any_of(journal.begin(), journal.end(), [](const auto& e) { return e.endpoint == "PUT storage"; });
    EXPECT_EQ(put, std::string(pass) == "with uploads");
  }
  // The line comes before the pass's end step (and its wait for the interval).
  const auto all = lines_from("INFO - ");
  const auto traffic = std::find_if(all.rbegin(), all.rend(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; });
  const auto end = std::find(all.rbegin(), all.rend(), "INFO - end of sync");
  EXPECT_LT(end - all.rbegin(), traffic - all.rbegin());
}

TEST_F(Iteration, EarlyEndsStopBeforeTheNextStep) {
  struct Case {
    const char* what;
    std::function<void(Pass&)> arrange;
    std::string line;             // the line that ends the iteration
    std::string last_endpoint;    // the last request sent
    bool reaches_driver = false;  // the failure is thrown to the driver loop
  };
  const std::vector<Case> cases = {
      {"active project not among the user's",
       [this](Pass&) {
         test::spit(agent.settings.pathActiveProjectNavi,
                          "<U><Baustelle><Name>Elsewhere</Name><Created>2024-03-01T07:30:00</Created></Baustelle></U>");
       },
       "WARNING - Project not found or inactive → projectUUID = None, active = None, skipping this sync iteration",
       "GET /v1/projects"},
      {"no UserConfig.xml",
       [this](Pass&) { fs::remove(agent.settings.pathActiveProjectNavi); },
       "WARNING - Project not found or inactive → projectUUID = 0, active = 0, skipping this sync iteration",
       "GET /v1/project/{uuid}/folders"},
      {"no device folder of this PC in the active project, and its creation refused",
       [this](Pass& pass) {
         pass.toughpadOrdnerUUID = "device-folder-of-another-project";
         srv.delete_folder(device);
         srv.add_fault(fake::Fault::answer("POST /v1/folder", 403, R"({"message":"forbidden"})").repeat(-1));
       },
       "WARNING - Project not found or inactive → projectUUID = 0, active = 0, skipping this sync iteration",
       "GET /v1/project/{uuid}/folders"},
      {"equipment list without answer",
       [this](Pass&) { srv.add_fault(fake::Fault::close("GET /v1/equipment/by-project/{uuid}").only(site_a).nth(2)); },
       "ERROR - error main thread: ", "GET /v1/equipment/by-project/{uuid}"},
      // (A folder in other letter case is the project folder: only a file in its place is none.)
      {"project folder missing",
       [this](Pass&) {
         fs::rename(local, site_root() / "kept aside");
         test::spit(local, "not a folder");
       },
       // The first-level matching works on the lookup's folder listing: the machine's
       // equipment list is the last request before the project folder is found missing.
       "ERROR - error main thread: ", "GET /v1/equipment/by-project/{uuid}"},
      {"no serial number",
       [this](Pass&) {
         agent.settings.serial = SerialSources{"", "/nonexistent/product_serial", "/nonexistent/machine-id"};
       },
       "INFO - Toughpad: Error: no serial number: ", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeClock clk;
    agent.settings.clock = &clk;
    agent.settings.serial.override_value = "4711";
    srv.clear_journal();
    srv.clear_faults();
    const std::size_t seen = log.lines().size();
    Pass& pass = new_pass();
    c.arrange(pass);

    if (c.reaches_driver) {
      EXPECT_THROW(iterate(pass), SerialNumberError);
    } else {
      PassOutcome outcome = PassOutcome::Completed;
      EXPECT_NO_THROW(outcome = iterate(pass));
      // Not completed: the driver takes no end step and sleeps until the next pass.
      EXPECT_NE(outcome, PassOutcome::Completed);
    }

    const auto lines = log.lines();
    const std::vector<std::string> mine(lines.begin() + static_cast<long>(seen), lines.end());
    auto end = std::find_if(mine.begin(), mine.end(), [&](const std::string& l) { return l.rfind(c.line, 0) == 0; });
    ASSERT_NE(end, mine.end());
    EXPECT_EQ(std::count_if(mine.begin(), mine.end(), [](const std::string& l) { return l == "INFO - end of sync"; }), 0);
    EXPECT_TRUE(clk.pauses().empty()) << "no interval wait";
    const auto journal = srv.journal();
    if (c.last_endpoint.empty()) {
      EXPECT_TRUE(journal.empty()) << "no request without a serial number";
    } else {
      ASSERT_FALSE(journal.empty());
      EXPECT_EQ(journal.back().endpoint, c.last_endpoint);
    }
    // Restore the arrangement for the next case.
    test::spit(agent.settings.pathActiveProjectNavi,
                     "<UserConfig><Baustelle><Name>Site A</Name><Created>2024-03-01T07:30:00</Created></Baustelle>"
                     "</UserConfig>");
    agent.settings.serial = SerialSources{};
    if (fs::exists(site_root() / "kept aside")) {
      fs::remove(local);
      fs::rename(site_root() / "kept aside", local);
    }
    if (!srv.folder(device)) device = srv.ensure_folder_path(site_a, kPilot + "/op1_4711");
  }
}

TEST_F(Iteration, AFolderWhoseListingFailedIsJudgedByEachPhaseOnTheOneAnswer) {
  // Plans holds a document the PC has not got, and the PC a file the cloud has not got.
  srv.add_document(plans, "plan.pdf", "plan");
  test::FakeClock clk;
  agent.settings.clock = &clk;
  iterate();  // the first pass: state files written, everything in step
  ASSERT_TRUE(fs::exists(local / "Plans" / "plan.pdf"));
  srv.delete_document(srv.document_by_path(site_a, kPilot + "/op1_4711/Plans", "plan.pdf")->uuid);
  test::spit(local / "Trench" / "b.txt", "b");
  srv.add_fault(fake::Fault::answer("GET /v1/folder/{uuid}/documents", 503, R"({"message":"busy"})").only(plans).repeat(-1));
  srv.clear_journal();
  const std::size_t seen = log.lines().size();

  iterate();

  const auto lines = log.lines();
  const std::vector<std::string> mine(lines.begin() + static_cast<long>(seen), lines.end());
  auto has = [&](const std::string& start) {
    return std::any_of(mine.begin(), mine.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  };
  // The deletion step deletes nothing in a pass with a failed listing ...
  EXPECT_TRUE(has("WARNING - Delete files: Error occurred. Local files will sync with Infrakit in the next iteration. "
                  "Error: HTTP status 503"));
  EXPECT_TRUE(fs::exists(local / "Plans" / "plan.pdf"));
  // ... the download phase passes over that folder ...
  EXPECT_TRUE(has("ERROR - Error while getting folder content Plans caused by network error. Error: HTTP status 503"));
  // ... and the upload phase ends with the failure, named by its status (not by the error
  // body's lack of "documents"), before any upload.
  EXPECT_TRUE(has("ERROR - error main thread: HTTP status 503"));
  EXPECT_FALSE(has("ERROR - error main thread: field \"documents\""));
  EXPECT_TRUE(srv.journal("POST /v1/document/async-upload").empty());
  // One request for the folder in the whole pass.
  std::size_t asked = 0;
  for (const auto& e : srv.journal("GET /v1/folder/{uuid}/documents")) asked += e.path.find(plans) != std::string::npos;
  EXPECT_EQ(asked, 1u);
}

// A record of a listing that cannot be read (a number beyond a double, nested far too deep, a
// huge field) is that one record: the rest of the listing comes down, the pass reaches its
// upload phase, and one WARNING names the record.
struct UnreadableRecordCase {
  const char* what;
  const char* endpoint;
  std::string record;
  const char* fault;  // the end of the WARNING
};
void PrintTo(const UnreadableRecordCase& c, std::ostream* os) { *os << c.what; }

class UnreadableRecord : public Iteration, public ::testing::WithParamInterface<UnreadableRecordCase> {};

TEST_P(UnreadableRecord, IsPassedOverWithOneWarningAndThePassGoesOn) {
  const auto& c = GetParam();
  srv.add_document(plans, "plan.pdf", "plan");
  // In the listing of Plans, or in Site A's folder listing.
  const bool folders = std::string(c.endpoint) == "GET /v1/project/{uuid}/folders";
  srv.add_fault(fake::Fault::insert_record(c.endpoint, c.record).only(folders ? site_a : plans).repeat(-1));
  test::FakeClock clk;
  agent.settings.clock = &clk;

  EXPECT_EQ(iterate(), PassOutcome::Completed);

  EXPECT_EQ(test::slurp(local / "Plans" / "plan.pdf"), "plan");
  EXPECT_TRUE(srv.document_by_path(site_a, kPilot + "/op1_4711/Trench", "a.txt")) << "the new local file did not go up";
  const auto warned = lines_from("WARNING - ");
  const auto passed = std::count_if(warned.begin(), warned.end(), [&](const std::string& l) {
    return l.find("cannot be used, passed over: ") != std::string::npos;
  });
  EXPECT_EQ(passed, 1);
  const auto named = std::count_if(warned.begin(), warned.end(), [&](const std::string& l) {
    return l.find("\"bad-1\"") != std::string::npos && l.size() >= std::strlen(c.fault) &&
           l.compare(l.size() - std::strlen(c.fault), std::string::npos, c.fault) == 0;
  });
  EXPECT_EQ(named, 1) << ::testing::PrintToString(warned);
  // The only ERROR is the GNSS feed's, which this arrangement has not got.
  for (const auto& l : lines_from("ERROR - "))
    EXPECT_EQ(l.rfind("ERROR - Unable to obtain ZARVO-NAVI GNSS position", 0), 0u) << l;
}

INSTANTIATE_TEST_SUITE_P(
    InOneListing, UnreadableRecord,
    ::testing::Values(
        UnreadableRecordCase{"number", "GET /v1/folder/{uuid}/documents",
                             R"({"uuid":"bad-1","name":"x.pdf","filesize":1e400,"state":"AVAILABLE"})",
                             "it holds a number out of range"
                             " ([json.exception.out_of_range.406] number overflow parsing '1e400')"},
        UnreadableRecordCase{"deep", "GET /v1/folder/{uuid}/documents",
                             R"({"uuid":"bad-1","name":"x.pdf","tags":)" + std::string(200000, '[') +
                                 std::string(200000, ']') + "}",
                             "it is nested deeper than 64 levels"},
        UnreadableRecordCase{"huge", "GET /v1/folder/{uuid}/documents",
                             R"({"uuid":"bad-1","name":")" + std::string(2 << 20, 'n') + R"("})",
                             "bytes long, more than a record may be (1048576)"},
        UnreadableRecordCase{"folder number", "GET /v1/project/{uuid}/folders",
                             R"({"uuid":"bad-1","name":"Odd","folderPath":"/00 ZARVO-PILOT-DATA/op1_4711",)"
                             R"("depth":1e400})",
                             "it holds a number out of range"
                             " ([json.exception.out_of_range.406] number overflow parsing '1e400')"}),
    [](const auto& info) {
      std::string n = info.param.what;
      std::replace(n.begin(), n.end(), ' ', '_');
      return n;
    });

// A cloud document named like the agent's own temporary files cannot be a file here: the
// agent would take it for a leftover and remove it at its next start. It stays in the cloud,
// one WARNING per pass names it, and it never comes down.
TEST_F(Iteration, ADocumentNamedLikeTheAgentsTemporaryFilesIsPassedOverAtEachPass) {
  const std::vector<std::string> names = {".zarvo-partial.0123456789abcdef.tmp", ".zarvo-aside.0123456789abcdef.tmp"};
  for (const auto& n : names) srv.add_document(plans, n, "cloud bytes");
  // Upper-case digits are not the agent's shape; where names fold case (Windows) the name is one
  // with the agent's own, so the case twin rule decides there instead.
  const bool case_sensitive = !folds_case(local);
  if (case_sensitive) srv.add_document(plans, ".zarvo-partial.0123456789ABCDEF.tmp", "not the agent's shape");
  test::FakeClock clk;
  agent.settings.clock = &clk;

  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    const std::size_t seen = log.lines().size();
    EXPECT_EQ(iterate(), PassOutcome::Completed);
    const auto lines = log.lines();
    for (const auto& n : names) {
      EXPECT_FALSE(fs::exists(local / "Plans" / n));
      EXPECT_TRUE(srv.document_by_path(site_a, kPilot + "/op1_4711/Plans", n));
      const std::string warning = "WARNING - document \"" + n +
                                  "\" cannot be a local file name here, it has the shape of the agent's own temporary "
                                  "files: skipped";
      EXPECT_EQ(std::count(lines.begin() + static_cast<long>(seen), lines.end(), warning), 1);
    }
    if (case_sensitive) {
      EXPECT_EQ(test::slurp(local / "Plans" / ".zarvo-partial.0123456789ABCDEF.tmp"), "not the agent's shape");
    }
  }
}

// One documents answer as the phases of a pass judge it: the download phase passes over a
// network failure and an unreadable body, the deletion step trusts only a whole listing, the
// upload phase ends with the failure as it was raised.
TEST(DocumentsListingOfAPass, EachAnswerJudgedOnceForEveryPhase) {
  struct Case {
    const char* what;
    long status;
    std::string type;
    std::string body;
    bool listed, network, not_json, no_documents;
    int thrown;  // 0 nothing, 1 BodyError, 2 StatusError
  };
  const std::vector<Case> cases = {
      {"a listing", 200, "application/json", R"({"documents":[{"name":"a"}],"folder":{"name":"F"}})", true, false, false, false, 0},
      {"error status with documents", 500, "application/json", R"({"documents":[]})", false, true, false, false, 2},
      {"error status without documents", 404, "application/json", R"({"message":"no"})", false, true, false, true, 2},
      {"busy without documents", 429, "application/json", R"({"message":"slow down"})", false, true, false, true, 2},
      {"not declared as JSON", 200, "text/html", R"({"documents":[]})", false, true, false, false, 0},
      {"not JSON", 200, "application/json", "<html>", false, false, true, false, 1},
      {"documents not a list", 200, "application/json", R"({"documents":{}})", false, false, false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::Response r;
    r.status = c.status;
    r.headers = {{"Content-Type", c.type}};
    r.body = c.body;
    r.url = "https://host/v1/folder/f1/documents";
    const DocumentsListing l = judge_documents_answer(r);
    EXPECT_EQ(l.listed(), c.listed);
    EXPECT_EQ(l.network_failure(), c.network);
    EXPECT_EQ(l.not_json.has_value(), c.not_json);
    EXPECT_EQ(l.no_documents.has_value(), c.no_documents);
    if (c.thrown == 0) {
      EXPECT_NO_THROW(l.rethrow());
    } else if (c.thrown == 1) {
      EXPECT_THROW(l.rethrow(), http::BodyError);
    } else {
      EXPECT_THROW(l.rethrow(), http::StatusError);
    }
    if (c.listed) {
      ASSERT_EQ(l.documents.size(), 1u);
      EXPECT_EQ(l.folder["name"], "F");
    }
  }
  // What the agent does itself: a folder it created is empty; an upload it started shows as
  // pending, which no decision takes for a copy.
  PassListings pass;
  pass.created_folder("new");
  ASSERT_TRUE(pass.of("new"));
  EXPECT_TRUE(pass.of("new")->listed());
  pass.started_upload("new", "/00 ZARVO-PILOT-DATA/op1_4711/New", "a.txt");
  ASSERT_EQ(pass.of("new")->documents.size(), 1u);
  EXPECT_EQ(pass.of("new")->documents[0]["state"], "PENDING_UPLOAD");
  EXPECT_FALSE(pass.of("never listed"));
  EXPECT_EQ(pass.requests(), 0u);
}

}  // namespace
}  // namespace zarvo
