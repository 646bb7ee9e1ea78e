// The upload phase against the fake service: which files go up, into which folder, through
// which upload; logpoints first; the failures that end the phase; the bounded task runner.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "client/upload.h"
#include "fielddata/sbuild.h"
#include "platform/fs.h"
#include "platform/temp_name.h"
#include "support/fake_clock.h"
#include "sync/phases.h"
#include "sync/state_files.h"
#include "sync/sync_fixture.h"
#include "rules/time_rule.h"
#include "sync/upload_phase.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::spit;

const std::string kDevice = "/00 ZARVO-PILOT-DATA/op1_4711";

class UploadPhase : public test::SyncServiceTest {
 protected:
  void SetUp() override {
    SyncServiceTest::SetUp();
    agent.settings.clock = &clk;
    project_uuid = add_project("Site A");
    project = {7, project_uuid, "Site A"};
    device = srv.ensure_folder_path(project_uuid, kDevice);
    trench = srv.ensure_folder_path(project_uuid, kDevice + "/Trench");
    plans = srv.ensure_folder_path(project_uuid, kDevice + "/Trench/Plans");
    local = site_root() / "Site A";
    fs::create_directories(local);
  }

  // The running pass as the iteration hands it to the upload phase: the project "Site A", its
  // device folder op1_4711.
  Pass& phase_pass() {
    Pass& p = pass();
    p.project = "Site A";
    p.active_project_uuid = project_uuid;
    p.toughpadOrdnerUUID = device;
    return p;
  }

  // Runs the phase on the scan of the project folder, with the listing the iteration uses.
  void run() {
    const auto listing =
        getFolders(net(), project_uuid, agent.settings.baseUrl, hed, "project", agent.session.sn, false);
    ASSERT_TRUE(listing);
    uploadToInfrakit(phase_pass(), getFilesLocal(local), project, *listing);
  }

  std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& d : srv.documents(folder)) out.insert(d.name);
    return out;
  }

  // File names of the upload tickets of one kind ("POST /v1/document/async-upload" or
  // "POST /v1/image/async-upload").
  std::multiset<std::string> tickets(const std::string& endpoint) {
    std::multiset<std::string> out;
    for (const auto& e : srv.journal(endpoint)) {
      if (endpoint == "POST /v1/image/async-upload")
        out.insert(query_value(e, "filename"));
      else
        out.insert(ordered_json::parse(e.body)["filename"].get<std::string>());
    }
    return out;
  }

  // Makes the local file's time the instant of `timestamp` plus `delta` seconds.
  static void set_local_time(const fs::path& p, const std::string& timestamp, std::int64_t delta) {
    set_file_times(p, rules::cloud_instant(timestamp) + delta);
  }

  test::FakeClock clk;  // upload back-offs and processing polls
  std::string project_uuid, device, trench, plans;
  Project project;
  fs::path local;
};

TEST_F(UploadPhase, NewFilesGoToTheirFolderThroughTheRightUpload) {
  spit(local / "Trench" / "W.lay", "layer");  // not "X.lay": one name with "X.LAY" where case is ignored
  spit(local / "Trench" / "X.LAY", "LAYER");
  spit(local / "Trench" / "photo.JPG", "jpg bytes");
  spit(local / "Trench" / "photo.jpeg", "jpeg bytes");
  spit(local / "Trench" / "Plans" / "p.dxf", "dxf");
  spit(local / "notes.txt", "notes");            // the project folder: the device folder
  spit(local / "Nowhere" / "lost.txt", "lost");  // no cloud folder: skipped silently

  run();

  EXPECT_EQ(names_in(trench), (std::set<std::string>{"X.LAY", "photo.JPG", "photo.jpeg"}));
  EXPECT_EQ(names_in(plans), std::set<std::string>{"p.dxf"});
  EXPECT_EQ(names_in(device), std::set<std::string>{"notes.txt"});
  EXPECT_EQ(tickets("POST /v1/image/async-upload"), std::multiset<std::string>{"photo.JPG"});
  EXPECT_EQ(tickets("POST /v1/document/async-upload"),
            (std::multiset<std::string>{"X.LAY", "photo.jpeg", "p.dxf", "notes.txt"}));

  // The three folders of the device tree once each, and nothing per examined file: the
  // files are decided on those same listings.
  EXPECT_EQ(srv.journal("GET /v1/folder/{uuid}/documents").size(), 3u);
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO - upload to infrakit..."), 5);
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("lost.txt"), std::string::npos) << l;
    EXPECT_NE(l.rfind("ERROR", 0), 0u) << l;
  }

  // Everything is in the cloud now: the next pass uploads nothing.
  srv.clear_journal();
  run();
  EXPECT_TRUE(srv.journal("POST /v1/document/async-upload").empty());
  EXPECT_TRUE(srv.journal("POST /v1/image/async-upload").empty());
}

TEST_F(UploadPhase, ExistingFilesGoUpOnlyWhenNewerAndOfAnotherSize) {
  const std::string ts = "2024-05-03T08:00:00Z";
  struct Case {
    std::string name;
    std::string local_bytes;
    std::int64_t delta;  // seconds after the cloud's timestamp
    bool upload;
  };
  const std::vector<Case> cases = {
      {"changed.xml", "longer than before", 1, true},
      {"same-size.xml", "cloud", 3600, false},        // newer, same size as "cloud"
      {"not-newer.xml", "longer than before", 0, false},  // exactly the cloud's instant
      {"older.xml", "longer than before", -7200, false},
      {"photo.png", "a longer image", 60, true},       // an image goes through the document upload
  };
  for (const auto& c : cases) {
    srv.add_document(trench, c.name, "cloud", ts);
    spit(local / "Trench" / c.name, c.local_bytes);
    set_local_time(local / "Trench" / c.name, ts, c.delta);
  }

  run();

  std::multiset<std::string> want;
  for (const auto& c : cases) {
    const std::string warning = "WARNING - size and date different, upload to infrakit: " + (local / "Trench" / c.name).string();
    EXPECT_EQ(log.contains(warning), c.upload) << c.name;
    if (c.upload) want.insert(c.name);
  }
  EXPECT_EQ(tickets("POST /v1/document/async-upload"), want);
  EXPECT_TRUE(srv.journal("POST /v1/image/async-upload").empty());
  const auto changed = srv.document_by_path(project_uuid, kDevice + "/Trench", "changed.xml");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->bytes, "longer than before");
}

TEST_F(UploadPhase, AFileIsInTheCloudOnlyAtItsExactPath) {
  // Namesakes elsewhere in the tree, and in folders whose names hold the other's, are other
  // files: each local file goes up into the folder at its own path.
  const std::string xtrench = srv.ensure_folder_path(project_uuid, kDevice + "/XTrench");
  const std::string xplans = srv.ensure_folder_path(project_uuid, kDevice + "/XTrench/Plans");
  const std::string trench2 = srv.ensure_folder_path(project_uuid, kDevice + "/Trench2");
  srv.add_document(plans, "notes.txt", "elsewhere in the tree");
  srv.add_document(trench2, "a.txt", "in Trench2");
  srv.add_document(xplans, "x.txt", "in XTrench/Plans");
  spit(local / "notes.txt", "notes");
  spit(local / "Trench" / "a.txt", "in Trench");
  spit(local / "Trench" / "Plans" / "x.txt", "in Trench/Plans");

  run();

  EXPECT_EQ(names_in(device), std::set<std::string>{"notes.txt"});
  EXPECT_EQ(names_in(trench), std::set<std::string>{"a.txt"});
  EXPECT_EQ(names_in(plans), (std::set<std::string>{"notes.txt", "x.txt"}));
  EXPECT_EQ(names_in(xtrench), std::set<std::string>{});
  EXPECT_EQ(srv.document_by_path(project_uuid, kDevice + "/XTrench/Plans", "x.txt")->bytes, "in XTrench/Plans");
  EXPECT_EQ(srv.document_by_path(project_uuid, kDevice + "/Trench2", "a.txt")->bytes, "in Trench2");
  EXPECT_EQ(tickets("POST /v1/document/async-upload"), (std::multiset<std::string>{"notes.txt", "a.txt", "x.txt"}));

  srv.clear_journal();
  run();
  EXPECT_TRUE(srv.journal("POST /v1/document/async-upload").empty()) << "each is in the cloud at its path now";
}

TEST_F(UploadPhase, DocumentStoredUnderItsSafeNameIsNotUploadedAgain) {
  // What the download made of "plan: rev?.pdf" in Trench and of "a:b.txt" in Trench/Plans.
  srv.add_document(trench, "plan: rev?.pdf", "cloud", "2024-05-03T08:00:00Z");
  srv.add_document(plans, "a:b.txt", "b");
  spit(local / "Trench" / "plan_ rev_.pdf", "cloud");
  spit(local / "Trench" / "Plans" / "a_b.txt", "b");

  run();

  EXPECT_TRUE(srv.journal("POST /v1/document/async-upload").empty());
  EXPECT_TRUE(srv.journal("POST /v1/image/async-upload").empty());
}

TEST_F(UploadPhase, AChangedFileGoesUpUnderTheCloudDocumentsOwnName) {
  // The PC spells these documents' files otherwise than the cloud: the safe form, and a name the
  // cloud holds decomposed. A new version under the PC's spelling would be another document.
  const std::string ts = "2024-05-03T08:00:00Z";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plan: rev?.pdf", "plan_ rev_.pdf"},
      {"Pla\xcc\x88ne.txt", "Pl\xc3\xa4ne.txt"},
  };
  for (const auto& [cloud_name, local_name] : cases) {
    srv.add_document(trench, cloud_name, "cloud", ts);
    spit(local / "Trench" / local_name, "edited on the PC");
    set_local_time(local / "Trench" / local_name, ts, 7200);
  }

  run();

  EXPECT_EQ(tickets("POST /v1/document/async-upload"),
            (std::multiset<std::string>{"plan: rev?.pdf", "Pla\xcc\x88ne.txt"}));
}

TEST_F(UploadPhase, PointsAndLinesBecomesLogpointsAndIsUploaded) {
  srv.add_equipment(project_uuid, {{"uuid", "eq-b1"}, {"name", "Bagger1"}, {"type", "EXCAVATOR"}});
  spit(local / "Trench" / "PointsAndLines.xml",
             "<D><Points><PointEntries><item><key><int>4</int></key><value><CL_zarvoPoint><zarvoPoint><X>1.5</X>"
             "<Y>2.5</Y><Z>3.5</Z></zarvoPoint><Attributes><Code>C</Code><DeviceInfo>Bagger1</DeviceInfo>"
             "<LastChangedAt>17</LastChangedAt></Attributes></CL_zarvoPoint></value></item></PointEntries></Points>"
             "<Lines><LineEntries/></Lines></D>");

  run();

  const auto points = srv.logpoints();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].field("folderUuid"), trench);
  EXPECT_EQ(points[0].field("projectUuid"), project_uuid);
  EXPECT_EQ(read_last_ids(logpoint_state_file(agent.settings.workdir), trench),
            (std::pair<std::int64_t, std::int64_t>(4, 0)));
  EXPECT_EQ(names_in(trench), std::set<std::string>{"PointsAndLines.xml"});
}

TEST_F(UploadPhase, PointsAndLinesGoesToTheFolderAtItsOwnPath) {
  // Two folders named Trench: the points of A/Trench/PointsAndLines.xml belong to A/Trench.
  const std::string a_trench = srv.ensure_folder_path(project_uuid, kDevice + "/A/Trench");
  srv.add_equipment(project_uuid, {{"uuid", "eq-b1"}, {"name", "Bagger1"}, {"type", "EXCAVATOR"}});
  spit(local / "A" / "Trench" / "PointsAndLines.xml",
       "<D><Points><PointEntries><item><key><int>4</int></key><value><CL_zarvoPoint><zarvoPoint><X>1.5</X>"
       "<Y>2.5</Y><Z>3.5</Z></zarvoPoint><Attributes><Code>C</Code><DeviceInfo>Bagger1</DeviceInfo>"
       "<LastChangedAt>17</LastChangedAt></Attributes></CL_zarvoPoint></value></item></PointEntries></Points>"
       "<Lines><LineEntries/></Lines></D>");

  run();

  const auto points = srv.logpoints();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].field("folderUuid"), a_trench);
  EXPECT_EQ(names_in(a_trench), std::set<std::string>{"PointsAndLines.xml"});
  EXPECT_TRUE(names_in(trench).empty());
}

TEST_F(UploadPhase, WithoutEquipmentPointsAndLinesIsOnlyUploaded) {
  spit(local / "Trench" / "PointsAndLines.xml", "<D/>");

  run();

  EXPECT_TRUE(log.contains("WARNING - Keine Maschinen im Infrakitprojekt vorhanden..."));
  EXPECT_TRUE(srv.journal("POST /v1/logpoint").empty());
  EXPECT_FALSE(fs::exists(logpoint_state_file(agent.settings.workdir)));
  EXPECT_EQ(names_in(trench), std::set<std::string>{"PointsAndLines.xml"});
}

// A file the machine keeps rewriting holds up nothing: with one upload at a time, its first
// check takes the one wait any file takes, the rest of its check goes on after the phase has
// ended, and the file saved beside it goes up. Once that check has failed, the next pass
// uploads a copy of one whole version and records the copy's side; a later change goes up as
// any file.
TEST_F(UploadPhase, AFileThatKeepsChangingHoldsUpNothingAndGoesUpAsASnapshot) {
  agent.settings.upload_concurrency = 1;
  const fs::path busy = local / "Trench" / "busy.csv";
  int version = 0;
  std::mutex write_mutex;
  const auto rewrite = [&] {
    std::lock_guard lock(write_mutex);
    ++version;
    std::fstream out(busy, std::ios::in | std::ios::out | std::ios::binary);
    out << "version " << (100 + version) << "\n";  // one size for every version, written in place
    out.close();
    set_file_times(busy, 1700000000 + version);
  };
  spit(busy, "version 100\n");
  rewrite();
  spit(local / "Trench" / "report.txt", "report");

  std::atomic<bool> writing{true};
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  clk.hook = [&](const test::Pause& p) {
    if (writing) rewrite();
    if (p.kind != test::Pause::Wait) return;  // the background check's waits hold until released
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  };
  StabilityWatch& watch = agent.memory.stability;

  run();

  EXPECT_TRUE(watch.checking(busy)) << "the phase ended while the check still runs";
  EXPECT_EQ(names_in(trench), std::set<std::string>{"report.txt"});
  EXPECT_TRUE(log.contains("INFO - File " + busy.string() + " is still changing: it is tried again at the next pass."));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  watch.wait_idle();
  EXPECT_TRUE(log.contains(std::string("ERROR - ") + kBeingEdited));

  // The next pass: a copy of the version as it stood goes up, and its side is recorded.
  writing = false;
  const std::string at_snapshot = "version " + std::to_string(100 + version) + "\n";
  const std::int64_t mtime_at_snapshot = 1700000000 + version;
  srv.clear_journal();
  run();
  auto doc = srv.document_by_path(project_uuid, kDevice + "/Trench", "busy.csv");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->bytes, at_snapshot);
  EXPECT_TRUE(log.contains("INFO - File " + busy.string() +
                           " keeps changing: a copy taken while it was unchanged goes up (12 bytes)."));
  const auto record = SyncRecords::load(state_file(agent.settings.workdir, kSyncRecord)).find("Site A", {"Trench", "busy.csv"});
  ASSERT_TRUE(record);
  EXPECT_EQ(record->local_mtime, mtime_at_snapshot);
  EXPECT_EQ(record->local_size, 12);
  for (const auto& e : fs::directory_iterator(agent.settings.workdir))
    EXPECT_FALSE(is_agent_temp_name(e.path().filename().string())) << "the copy is removed: " << e.path();

  // Unchanged since: nothing goes up. Changed again: it goes up as any file.
  srv.clear_journal();
  run();
  EXPECT_TRUE(srv.journal("POST /v1/document/async-upload").empty());
  rewrite();
  run();
  doc = srv.document_by_path(project_uuid, kDevice + "/Trench", "busy.csv");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->bytes, "version " + std::to_string(100 + version) + "\n");
  EXPECT_EQ(srv.journal("POST /v1/document/async-upload").size(), 1u);
}

TEST_F(UploadPhase, FailuresThatEndThePhaseReachTheCaller) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool bad_body;  // http::BodyError, else std::invalid_argument
  };
  const std::vector<Case> cases = {
      {"equipment list that is not a list",
       [this] { srv.add_fault(fake::Fault::answer("GET /v1/equipment/by-project/{uuid}", 401, R"({"status":false})")); },
       true},
      // (Each folder is listed once for all its files: the listing of any of them fails.)
      {"documents listing that is not JSON",
       [this] { srv.add_fault(fake::Fault::not_json("GET /v1/folder/{uuid}/documents").nth(2)); }, true},
      {"documents listing without documents",
       [this] { srv.add_fault(fake::Fault::answer("GET /v1/folder/{uuid}/documents", 200, R"({"message":"no"})").nth(2)); },
       true},
      {"cloud timestamp in neither form",
       [this] {
         const auto uuid = srv.add_document(trench, "a.txt", "x");
         srv.set_document_timestamp(uuid, "03.05.2024 08:00");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    srv.clear_faults();
    for (const auto& d : srv.documents(trench)) srv.delete_document(d.uuid);
    spit(local / "Trench" / "a.txt", "a");
    c.arrange();
    if (c.bad_body)
      EXPECT_THROW(run(), http::BodyError);
    else
      EXPECT_THROW(run(), std::invalid_argument);
  }
}

TEST(UploadTarget, TheFolderAtTheFilesExactPath) {
  const std::string sn = "8XK2";
  auto rec = [](const std::string& uuid, const std::string& name, const std::string& path) {
    return Record{{"uuid", uuid}, {"name", name}, {"folderPath", path}};
  };
  const std::string dev = "/00 ZARVO-PILOT-DATA/op1_8XK2";
  const Folders folders = {
      rec("pilot", "00 ZARVO-PILOT-DATA", "/"),
      rec("dev", "op1_8XK2", "/00 ZARVO-PILOT-DATA"),
      rec("xtrench", "XTrench", dev),
      rec("xplans", "Plans", dev + "/XTrench"),
      rec("trench2", "Trench2", dev),
      rec("trench", "Trench", dev),
      rec("plans-other", "Plans", dev + "/Other"),
      rec("plans", "Plans", dev + "/Trench"),
      rec("a-trench", "Trench", dev + "/A"),
      rec("mapped", "Süd", dev + "/Trench"),             // composed ü
      rec("foreign", "Docs", "/00 ZARVO-PILOT-DATA/op2_9ZZ9"),
      rec("foreign-same-sn", "Trench", "/00 ZARVO-PILOT-DATA/op2_8XK2"),
      rec("named-sn", "op1_8XK2", dev),
  };
  auto file = [](std::vector<std::string> below) {
    PathSegments s = {"C:", "zarvo-pilot-data", "current", "Baustelle", "Site A"};
    s.insert(s.end(), below.begin(), below.end());
    return s;
  };
  struct Case {
    PathSegments file;
    std::optional<std::string> target;
  };
  const std::vector<Case> cases = {
      {file({"notes.txt"}), "device-uuid"},                      // the project folder: the device folder
      {file({"Trench", "plan.xml"}), "trench"},                  // not XTrench, Trench2 or A/Trench
      {file({"Trench", "Plans", "p.dxf"}), "plans"},             // not Other/Plans or XTrench/Plans
      {file({"XTrench", "Plans", "p.dxf"}), "xplans"},
      {file({"A", "Trench", "t.txt"}), "a-trench"},
      {file({"Trench", "Su\u0308d", "s.txt"}), "mapped"},       // decomposed ü: the same name
      {file({"Docs", "d.txt"}), std::nullopt},                   // another PC's folder
      {file({"Nowhere", "x.txt"}), std::nullopt},
      {file({"Trench", "Nowhere", "x.txt"}), std::nullopt},      // no fallback to a namesake's parent
      {file({"op1_8XK2", "x.txt"}), "named-sn"},
      {file({"Other", "op1_8XK2", "x.txt"}), std::nullopt},      // a name with the serial is no device folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join_segments(c.file).string());
    EXPECT_EQ(upload_target(c.file, folders, sn, "op1_8XK2", "Site A", "device-uuid"), c.target);
  }
  // Without the device folder's uuid, its record is the target of the project folder's files.
  EXPECT_EQ(upload_target(file({"notes.txt"}), folders, sn, "op1_8XK2", "Site A", ""), "dev");
}

TEST(UploadTasks, RunsEveryTaskWithinTheBoundAndCollectsFailures) {
  WorkerPool tasks(upload_pool_options(3));
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 20; ++i) {
    tasks.submit([&, i] {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --running;
      ++done;
      if (i % 7 == 0) throw std::runtime_error("task " + std::to_string(i) + " failed");
    });
  }
  std::set<std::string> failures;
  for (const auto& f : tasks.wait()) failures.insert(failure_text(f));
  EXPECT_EQ(done, 20);
  EXPECT_LE(most, 3);
  EXPECT_EQ(failures,
            (std::set<std::string>{"task 0 failed", "task 7 failed", "task 14 failed"}));
}

TEST(UploadTasks, CancelDropsWhatHasNotStarted) {
  // The phase's pool on one worker, with room for every task queued below.
  WorkerPool::Options options = upload_pool_options(1);
  options.queue_bound = 8;
  WorkerPool tasks(options);
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  tasks.submit([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++ran;
  });
  for (int i = 0; i < 5; ++i) tasks.submit([&] { ++ran; });
  // The blocked first task holds the one worker; the five behind it have not started.
  tasks.stop();
  release = true;
  tasks.wait();
  EXPECT_LE(ran, 1);
}

}  // namespace
}  // namespace zarvo
