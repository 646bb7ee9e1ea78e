// The download phase: the local path mapping, the time pair, the saving of local_files, the
// phase's worker pool, and the phase itself against the fake service over TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "download_phase/cloud_fixture.h"
#include "platform/temp_name.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::at;

// ---------------------------------------------------------------------------------------
// Pure pieces

TEST(LocalPathMapping, FiveCasesAndNamesThatWouldLeaveTheFolder) {
  // Relative paths are enough here: the mapping is checked by comparing paths, and none of these
  // folders is created on the disk.
  const fs::path project = fs::path("site") / "Site A";
  const fs::path work = "work";
  const ordered_json listed = {{"name", "Listed"}, {"folderPath", "/Up/Down"}};
  struct Case {
    const char* name;
    const char* folderPath;
    int depth;
    std::optional<fs::path> want;
  };
  // The folder's own name is added from depth 3 on: at depth 4, "/00
  // ZARVO-PILOT-DATA/op1_8XK2/Trench" gives "Trench" and the name "Plans", so Trench/Plans in the
  // project. Depth 2 is the device folder, which is the project folder itself. At depth 0 the
  // device folder still maps to the project, and the "/elsewhere" row falls back to the listed
  // folder below the working folder. A nullopt means the mapping refuses the record, whether the
  // bad part is in the name or in the path.
  const Case cases[] = {
      {"op1_8XK2", "/00 ZARVO-PILOT-DATA", 2, project},                                         // 1
      {"Trench", "/00 ZARVO-PILOT-DATA/op1_8XK2", 3, project / "Trench"},                       // 2
      {"Plans", "/00 ZARVO-PILOT-DATA/op1_8XK2/Trench", 4, project / "Trench" / "Plans"},       // 3
      {"Rev2", "/00 ZARVO-PILOT-DATA/op1_8XK2/Trench/Plans", 5, project / "Trench" / "Plans" / "Rev2"},
      {"op1_8XK2", "/00 ZARVO-PILOT-DATA", 0, project},                                         // 4
      {"x", "/elsewhere", 0, work / "Listed" / "Up" / "Down"},                                   // 5
      {"..", "/00 ZARVO-PILOT-DATA/op1_8XK2", 3, std::nullopt},
      {".", "/00 ZARVO-PILOT-DATA/op1_8XK2", 3, std::nullopt},
      {"a\\b", "/00 ZARVO-PILOT-DATA/op1_8XK2", 3, std::nullopt},
      {"C:", "/00 ZARVO-PILOT-DATA/op1_8XK2", 3, std::nullopt},
      {"Plans", "/00 ZARVO-PILOT-DATA/op1_8XK2/..", 4, std::nullopt},
      {"Plans", "/00 ZARVO-PILOT-DATA/op1_8XK2/D:", 4, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + c.folderPath);
    const ordered_json r = {{"uuid", "u"}, {"name", c.name}, {"folderPath", c.folderPath}, {"depth", c.depth}};
    EXPECT_EQ(local_folder_of(r, listed, project, work), c.want);
  }
  // Case 5 with a listed folder whose path would lead out of the working folder.
  const ordered_json outside = {{"name", "Listed"}, {"folderPath", "/../etc"}};
  // The check covers the listed folder's path as well as the record's own: joined unchecked,
  // "/../etc" would climb out of "work".
  EXPECT_EQ(local_folder_of({{"name", "x"}, {"folderPath", "/y"}, {"depth", 0}}, outside, project, work), std::nullopt);
  // A record without a depth is an error and not a refusal: no case can be chosen for it, so it
  // must not pass for depth 0.
  EXPECT_THROW(local_folder_of({{"name", "x"}, {"folderPath", "/y"}}, listed, project, work), http::BodyError);
  // Case 5 never names the working folder's own folders: the converter, the logs, the backups.
  for (const char* own : {"convert", "Convert", "logs", "backup", "LOGS.", "convert "}) {
    // Windows ignores case and drops trailing dots and spaces in names, so "LOGS." and "convert "
    // would open the same folders as "logs" and "convert".
    SCOPED_TRACE(own);
    const ordered_json agent_folder = {{"name", own}, {"folderPath", "/"}};
    EXPECT_EQ(local_folder_of({{"name", "x"}, {"folderPath", "/y"}, {"depth", 0}}, agent_folder, project, work),
              std::nullopt);
  }
  // The whole name is compared, not its beginning: "converted" starts with "convert" and is still
  // allowed.
  EXPECT_EQ(local_folder_of({{"name", "x"}, {"folderPath", "/y"}, {"depth", 0}},
                            ordered_json{{"name", "converted"}, {"folderPath", "/"}}, project, work),
            work / "converted");

  // Documents: their folderPath names their folder, parts from the fourth on.
  EXPECT_EQ(local_folder_of_document({{"folderPath", "/00 ZARVO-PILOT-DATA/op1_8XK2"}}, project), project);
  // Split at "/", the path begins with an empty part, then the pilot folder and the device folder,
  // so the fourth and fifth parts are "Trench" and "Plans".
  EXPECT_EQ(local_folder_of_document({{"folderPath", "/00 ZARVO-PILOT-DATA/op1_8XK2/Trench/Plans"}}, project),
            project / "Trench" / "Plans");
  EXPECT_EQ(local_folder_of_document({{"folderPath", "/00 ZARVO-PILOT-DATA/op1_8XK2/../x"}}, project), std::nullopt);
  // Each character a Windows file name cannot hold becomes one underscore, so a name keeps its
  // length: "C:\x" has two of them in a row and gives "C__x", which no longer names a drive.
  EXPECT_EQ(local_file_name({{"name", "a:b?.txt"}}), "a_b_.txt");
  EXPECT_EQ(local_file_name({{"name", "C:\\x"}}), "C__x");
  // There is no character to replace in "..", and kept as it is it would name the parent folder,
  // so it is refused.
  EXPECT_EQ(local_file_name({{"name", ".."}}), std::nullopt);
}

// Sixteen threads append at once to a log whose save callback records each snapshot and notices a
// second save entering before the first has left. Checked are the promise to each caller (its
// entry is saved when append returns) and the order of the saves.
TEST(LocalFilesLog, ConcurrentAppendsAreSavedWholeNeverOverlapping) {
  std::vector<PathSegments> list = {{"old"}};
  std::atomic<int> in_save{0};
  std::atomic<bool> overlapped{false};
  std::mutex saves_mutex;
  std::vector<std::vector<PathSegments>> saves;
  LocalFilesLog log(list, [&](const std::vector<PathSegments>& snapshot) {
    // fetch_add returns the count before the addition, so anything but 0 means another save is
    // still inside the callback.
    if (in_save.fetch_add(1) != 0) overlapped = true;
    // The pause holds each save open long enough for the other threads to run into it; without it
    // an overlap could go unseen.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
      // The lock is for the appending threads, which search the saves while later saves may still
      // be added.
      std::lock_guard lock(saves_mutex);
      saves.push_back(snapshot);
    }
    in_save.fetch_sub(1);
  });

  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  std::atomic<int> not_saved_on_return{0};
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      const PathSegments entry = {"e" + std::to_string(i)};
      log.append(entry);
      // On return the entry is in a finished save.
      std::lock_guard lock(saves_mutex);
      // The search covers every save and not just the newest, because another thread's save may
      // already have followed the one that took this entry.
      bool found = false;
      for (const auto& s : saves) found = found || std::find(s.begin(), s.end(), entry) != s.end();
      if (!found) ++not_saved_on_return;
    });
  for (auto& t : threads) t.join();

  EXPECT_FALSE(overlapped);
  EXPECT_EQ(not_saved_on_return, 0);
  // The sixteen new entries and "old", which was in the list before the log was made: 17.
  ASSERT_EQ(list.size(), kThreads + 1u);
  ASSERT_FALSE(saves.empty());
  EXPECT_EQ(saves.back(), list) << "the last save holds the whole list";
  // The number of saves is left open, since one snapshot may cover the entries of several threads.
  // What must hold is the order: a shorter snapshot written after a longer one would take entries
  // out of the state file.
  for (std::size_t i = 1; i < saves.size(); ++i) {
    EXPECT_GE(saves[i].size(), saves[i - 1].size()) << "every save is a snapshot of a growing list";
    EXPECT_EQ(saves[i][0], PathSegments{"old"});
  }
}

// The error of the save reaches the caller of append, and the entry is not rolled back, so it is
// still in the list for any later save.
TEST(LocalFilesLog, AFailedSaveIsThrownAndTheEntryStays) {
  std::vector<PathSegments> list;
  LocalFilesLog log(list, [](const std::vector<PathSegments>&) { throw std::runtime_error("disk full"); });
  EXPECT_THROW(log.append({"a"}), std::runtime_error);
  EXPECT_EQ(list, std::vector<PathSegments>{{"a"}});
}

TEST(DownloadTasks, AFailureDropsWhatIsQueuedAndWaitsForWhatRuns) {
  // The phase's pool on two workers, with room for every task queued below.
  WorkerPool::Options options = download_pool_options();
  options.workers = 2;
  // The bound must exceed the 50 tasks queued below: over the bound a submitting task runs the
  // work itself, and late_runs would then count runs made before the failure.
  options.queue_bound = 64;
  WorkerPool tasks(options);
  std::atomic<bool> slow_done{false};
  std::atomic<int> late_runs{0};
  std::atomic<bool> failed{false};
  // The first task holds one worker until the failure is announced, and the second task holds the
  // other, so none of the 50 counting tasks can start before that moment.
  tasks.submit([&] {
    while (!failed) std::this_thread::yield();
    // The task goes on well past the failure, so a wait that returned at once would find slow_done
    // still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    slow_done = true;
  });
  tasks.submit([&] {
    // Queued behind the failure on a pool that has only these two threads busy.
    for (int i = 0; i < 50; ++i) tasks.submit([&] { ++late_runs; });
    // The flag is raised after the 50 tasks are queued, so there is a full queue to drop when the
    // exception arrives.
    failed = true;
    throw std::runtime_error("task failed");
  });
  const auto failures = tasks.wait();
  ASSERT_FALSE(failures.empty()) << "no failure passed on";
  EXPECT_EQ(failure_text(failures.front()), "task failed");
  EXPECT_TRUE(slow_done) << "a running task outlived the pool's wait";
  // Fewer than 50, not none: between the flag and the pool's handling of the exception a worker
  // may still pick up a queued task.
  EXPECT_LT(late_runs, 50) << "queued tasks ran after the failure";
  EXPECT_FALSE(tasks.submit([&] { ++late_runs; })) << "the pool took new work after the failure";
}

TEST(DownloadTasks, DocumentsQueuedByFolderTasksAreWaitedForBeyondTheQueueBound) {
  // More documents than the phase's queue holds: folder tasks run the rest themselves.
  std::atomic<int> runs{0};
  {
    WorkerPool tasks(download_pool_options());
    // Ten folder tasks with a hundred documents each make the 1000 runs expected below. The
    // documents are submitted from inside running tasks, so wait has to count work that is added
    // while it is already waiting.
    for (int f = 0; f < 10; ++f)
      tasks.submit([&] {
        for (int d = 0; d < 100; ++d) tasks.submit([&] { ++runs; });
      });
    EXPECT_TRUE(tasks.wait().empty());
    // Checked while the pool still exists, so it is wait, and not the pool's destructor, that must
    // have seen all the runs finish.
    EXPECT_EQ(runs, 1000);
  }
}

// ---------------------------------------------------------------------------------------
// The phase against the fake service

class DownloadPhase : public test::CloudToPc {};

TEST_F(DownloadPhase, NewDocumentsAreFetchedWithTheTimeOfWritingAndRecordedOnce) {
  add_doc("", "Baustelle.loc", "loc", "2020-01-01T00:00:00Z");
  add_doc("Trench/Plans", "plan.xml", "<plan/>", "2020-01-01T00:00:00Z");
  // File times are compared in whole seconds, so a file written at 10:00:05.9 may read 10:00:05;
  // the two seconds absorb that. The cloud's time of 2020 would still fail the check by years.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);

  iterate();

  EXPECT_EQ(test::slurp(local / "Baustelle.loc"), "loc") << "the device folder's documents land in the project";
  EXPECT_EQ(test::slurp(local / "Trench" / "Plans" / "plan.xml"), "<plan/>");
  EXPECT_GE(modification_seconds(local / "Baustelle.loc"),
            std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count())
      << "a new file keeps the time of writing";
  const auto stored = read_local_files(state_file(kLocalFiles));
  ASSERT_EQ(stored.size(), 2u);
  std::vector<fs::path> paths;
  for (const auto& s : stored) paths.push_back(join_segments(s));
  // The downloads run on several workers, so the order of the entries in the state file is not
  // fixed; sorting makes the lists comparable.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<fs::path>{local / "Baustelle.loc", local / "Trench" / "Plans" / "plan.xml"}));
  // An entry is stored as its path segments. Both files lie below the same project folder, so the
  // fifth segment is "Site A" whichever entry came first.
  EXPECT_EQ(stored[0][4], "Site A");
  EXPECT_TRUE(log.contains("INFO - download: plan.xml"));
  EXPECT_TRUE(log.contains("INFO - Local directory created: " + (local / "Trench" / "Plans").string()));

  // The next iteration finds both files in place: nothing is fetched or recorded again.
  srv.clear_journal();
  iterate();
  // The local files carry the time of writing, which is later than the cloud's 2020, so the pair
  // of times differs and still gives no reason to download.
  EXPECT_EQ(journal_count("POST /v1/document/{uuid}/async-download"), 0u);
  EXPECT_EQ(read_local_files(state_file(kLocalFiles)).size(), 2u);
}

// Each row sets up one file on the PC and one document in the cloud, runs a phase, and checks the
// log lines, the bytes, the kept copy, the time and the creator lookup. Times are looked at first,
// then sizes, then contents; a PointsAndLines.xml also depends on who created the cloud copy.
TEST_F(DownloadPhase, DecisionTableForAnExistingFile) {
  srv.add_user({"", "op2@example.com", "pw", "", ordered_json::object()});
  const std::string self = srv.user_by_name("op1@example.com")->uuid;
  const std::string other = srv.user_by_name("op2@example.com")->uuid;
  const std::string cloud_time = "2024-05-03T08:15:30Z";  // S, an instant in UTC
  // The older time is 930 seconds before S, so in every row that uses it the cloud's copy is the
  // newer one.
  const std::int64_t s = test::utc(2024, 5, 3, 8, 15, 30), older = test::utc(2024, 5, 3, 8, 0, 0);

  struct Case {
    const char* what;
    std::string name;
    std::string local_bytes;
    std::int64_t local_time;
    std::string cloud_bytes;
    std::string creator;  // "" for the seeding default
    bool downloaded;
    std::vector<std::string> lines;  // {F} stands for the local folder
  };
  const std::string pal = kPointsAndLines;
  auto compare = [](const std::string& name) {
    return "INFO - " + name + ": no sync record and the times differ on the PC and in Infrakit: the contents are compared";
  };
  auto same = [](const std::string& name) {
    return "DEBUG - " + name + ": the same contents on the PC and in Infrakit: recorded in step";
  };
  auto other_contents = [](const std::string& name) {
    return "WARNING - conflict: " + name + " has other contents on the PC and in Infrakit and no sync record: the "
           "Infrakit copy replaces the file in {F}, the PC's copy is kept";
  };
  // In the first row the sizes differ (3 and 5 bytes) and nothing is fetched, because equal times
  // settle it. For a PointsAndLines.xml "<a/>" is 4 bytes and "<a>more</a>" is 11: a smaller cloud
  // copy replaces the PC's when another known user created it, and is left alone when the creator
  // is the user or cannot be found.
  const std::vector<Case> cases = {
      {"equal times", "a.txt", "old", s, "newer", "", false, {}},
      // One size says nothing about the bytes: they are compared.
      {"newer, same size, same bytes", "a.txt", "abc", older, "abc", "", false, {compare("a.txt"), same("a.txt")}},
      {"newer, same size, other bytes", "a.txt", "abc", older, "xyz", "", true,
       {compare("a.txt"), other_contents("a.txt")}},
      {"newer, other size", "a.txt", "old", older, "longer", "", true,
       {"INFO - a.txt, PointsAndLines.xml sizeLocal != sizeServer, PAL will be downloaded from infrakit."}},
      {"PAL larger in the cloud, own", pal, "<a/>", older, "<a>more</a>", self, true,
       {"INFO - PointsAndLines.xml",
        "INFO - {F}: PAL.xml on server has more data. It will be downloaded to local PC."}},
      {"PAL smaller in the cloud, own", pal, "<a>more</a>", older, "<a/>", self, false, {}},
      {"PAL smaller in the cloud, other creator", pal, "<a>more</a>", older, "<a/>", other, true,
       {"INFO - Your username is not equal to files creator username on the Infrakit server: op2@example.com vs op1",
        "INFO - PAL: PointsAndLines.xml will be downloaded from Infrakit and replace local file!"}},
      {"PAL same size, same bytes", pal, "<a/>", older, "<a/>", other, false, {compare(pal), same(pal)}},
      {"PAL same size, other bytes", pal, "<b/>", older, "<a/>", other, true, {compare(pal), other_contents(pal)}},
      {"PAL smaller, creator unknown", pal, "<a>more</a>", older, "<a/>", "u-gone", false,
       {"INFO - {F}: PAL.xml on PC has more data or is equal. It will be not downloaded from infrakit!"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string below = "case" + std::to_string(n++);
    const fs::path dir = local / below;
    const fs::path file = dir / c.name;
    test::spit(file, c.local_bytes);
    // The time is set after the bytes, because writing the file sets it to now.
    set_file_times(file, c.local_time);
    add_doc(below, c.name, c.cloud_bytes, cloud_time, c.creator);
    srv.clear_journal();
    // Called for its side effect: the lines logged so far are marked as seen, so that only the
    // phase's own lines are compared.
    new_lines();

    download_phase();

    std::vector<std::string> decisions;
    // The two lines that accompany a transfer say nothing about the decision, so they are taken
    // out before the comparison.
    for (const auto& l : new_lines())
      if (l.rfind("INFO - Obtained download URL", 0) != 0 && l.rfind("INFO - Successfully downloaded", 0) != 0)
        decisions.push_back(l);
    std::vector<std::string> want;
    for (std::string l : c.lines) {
      if (auto p = l.find("{F}"); p != std::string::npos) l.replace(p, 3, dir.string());
      want.push_back(l);
    }
    // The PC's copy is kept before the download replaces it: a PointsAndLines.xml in _PAL,
    // any other file in the backup area.
    if (c.downloaded && c.name != pal) want.push_back("INFO - backup: kept " + file.string() + " as ");
    if (c.downloaded && c.name == pal) {
      want.push_back("INFO - making new dir: " + (dir / "_PAL").string());
      want.push_back("INFO - COPY _PAL: " + dir.string() + static_cast<char>(fs::path::preferred_separator));
    }
    // The counts must agree before the loop indexes both lists. The lines are then compared by
    // their beginning, which leaves the name of the kept copy, after "as ", open.
    ASSERT_EQ(decisions.size(), want.size()) << ::testing::PrintToString(decisions);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(decisions[i].rfind(want[i], 0), 0u) << decisions[i];
    EXPECT_EQ(test::slurp(file), c.downloaded ? c.cloud_bytes : c.local_bytes);
    if (c.downloaded) {
      // The copy kept before the overwrite must hold the PC's old bytes: these rows replace a file
      // whose contents may exist nowhere else.
      const fs::path kept = c.name == pal ? dir / "_PAL" : agent.settings.workdir / "backup" / "Site A" / below;
      ASSERT_EQ(test::entries_of(kept).size(), 1u);
      EXPECT_EQ(test::slurp(kept / test::entries_of(kept)[0]), c.local_bytes);
    }
    // A replaced file takes the cloud's time, which puts the pair in step for the next pass. A
    // file that stays keeps its own time, even when its contents were compared and found the same.
    EXPECT_EQ(modification_seconds(file), c.downloaded ? s : c.local_time);
    EXPECT_EQ(journal_count("GET /v1/user/{uuid}"), c.name == pal && c.local_time != s ? 1u : 0u)
        << "the creator is looked up for every newer PointsAndLines.xml";
    // Nothing in an existing file's decision touches local_files.
    EXPECT_TRUE(local_files.empty());
    // Both sides are removed, since the next phase walks the whole device folder: a document left
    // in the cloud without its local file would be fetched as new and would add lines and an entry
    // to the next row.
    fs::remove_all(dir);
    srv.delete_folder(folder(below));
  }
}

TEST_F(DownloadPhase, ATimestampWithoutSecondsIsReadAsWholeMinutes) {
  // 08:15Z is the instant 08:15:00 UTC; a file of that time is in step, one a second older is not.
  add_doc("", "same.txt", "cloud", "2024-05-03T08:15Z");
  add_doc("", "older.txt", "cloud", "2024-05-03T08:15Z");
  // "local!" has 6 bytes and "cloud" has 5, so once the times differ the sizes decide, and the
  // bytes on the disk show which way it went.
  test::spit(local / "same.txt", "local!");
  test::spit(local / "older.txt", "local!");
  set_file_times(local / "same.txt", test::utc(2024, 5, 3, 8, 15, 0));
  set_file_times(local / "older.txt", test::utc(2024, 5, 3, 8, 14, 59));

  download_phase();

  EXPECT_EQ(test::slurp(local / "same.txt"), "local!");
  EXPECT_EQ(test::slurp(local / "older.txt"), "cloud");
  // The file gets 08:15:00, the minute without seconds, so a later pass finds the times equal.
  EXPECT_EQ(modification_seconds(local / "older.txt"), test::utc(2024, 5, 3, 8, 15, 0));
}

TEST_F(DownloadPhase, ANameWithAColonIsStoredSafelyAndFoundNextTime) {
  add_doc("", "a:b.txt", "ab", "2020-01-01T00:00:00Z");
  download_phase();
  EXPECT_EQ(test::slurp(local / "a_b.txt"), "ab");
  ASSERT_EQ(local_files.size(), 1u);
  // The entry holds the name used on the disk, not the cloud's "a:b.txt", so it can be matched
  // with the file.
  EXPECT_EQ(local_files[0].back(), "a_b.txt");

  srv.clear_journal();
  new_lines();
  download_phase();
  // The cloud still calls the document "a:b.txt", so the second pass must map the name the same
  // way before it looks for the file; looking for the raw name would fetch it again each time.
  EXPECT_EQ(journal_count("POST /v1/document/{uuid}/async-download"), 0u);
  EXPECT_EQ(local_files.size(), 1u);
  for (const auto& l : new_lines()) EXPECT_EQ(l.find("download: "), std::string::npos) << l;
}

TEST_F(DownloadPhase, AFolderListingThatFailsEndsOnlyThatFolder) {
  struct Case {
    const char* what;
    fake::Fault fault;
    std::string error_start;
  };
  // The closed connection is repeated because a request that gets no answer on a kept connection
  // is asked once more on a new one; a single close could be healed by that second try.
  const std::vector<Case> cases = {
      {"HTTP error status", fake::Fault::answer("GET /v1/folder/{uuid}/documents", 500, R"({"message":"boom"})"),
       "ERROR - Error while getting folder content Trench caused by network error. Error: HTTP status 500"},
      {"answer not declared as JSON", fake::Fault::not_json("GET /v1/folder/{uuid}/documents", 200),
       "ERROR - Error while getting folder content Trench caused by network error. Error: the answer is not declared "
       "as JSON"},
      {"connection closed", fake::Fault::close("GET /v1/folder/{uuid}/documents").repeat(2),
       "ERROR - Error while getting folder content Trench caused by network error. Error: "},
  };
  const std::string trench = folder("Trench");
  add_doc("Trench", "t.txt", "t");
  add_doc("Other", "o.txt", "o");
  add_doc("", "d.txt", "d");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    srv.clear_faults();
    // The local files go before each case, so that "o.txt" and "d.txt" must be fetched again and
    // cannot be left over from the case before.
    fs::remove_all(local);
    fs::create_directories(local);
    new_lines();
    // The cases are const, so the fault is copied before it is narrowed to the uuid of Trench; the
    // listings of the other folders are answered normally.
    fake::Fault f = c.fault;
    srv.add_fault(f.only(trench));

    download_phase();

    EXPECT_FALSE(fs::exists(local / "Trench" / "t.txt"));
    EXPECT_EQ(test::slurp(local / "Other" / "o.txt"), "o");
    EXPECT_EQ(test::slurp(local / "d.txt"), "d");
    std::vector<std::string> errors;
    for (const auto& l : new_lines())
      if (l.rfind("ERROR - ", 0) == 0) errors.push_back(l);
    ASSERT_EQ(errors.size(), 1u);
    // Only the beginning is compared, because the text after "Error: " for a closed connection is
    // not fixed here.
    EXPECT_EQ(errors[0].rfind(c.error_start, 0), 0u) << errors[0];
  }
}

TEST_F(DownloadPhase, ABodyCutOffLeavesTheOldFileOrNone) {
  add_doc("", "old.txt", std::string(4000, 'n'), "2024-05-03T08:15:30Z");
  add_doc("", "new.txt", std::string(4000, 'm'), "2024-05-03T08:15:30Z");
  test::spit(local / "old.txt", "previous");
  set_file_times(local / "old.txt", test::utc(2024, 5, 3, 7, 0, 0));
  // The body ends after 1000 of its 4000 bytes. The fault has to meet the storage requests of both
  // documents, so it is repeated until clear_faults lifts it.
  srv.add_fault(fake::Fault::truncate("GET storage", 1000).repeat(-1));

  download_phase();

  EXPECT_EQ(test::slurp(local / "old.txt"), "previous");
  // The old time matters as much as the old bytes: with the cloud's time on it the file would
  // count as in step, and the next pass would not try again.
  EXPECT_EQ(modification_seconds(local / "old.txt"), test::utc(2024, 5, 3, 7, 0, 0));
  EXPECT_FALSE(fs::exists(local / "new.txt"));
  EXPECT_EQ(test::entries_of(local), std::vector<std::string>{"old.txt"}) << "no partial file is left behind";
  // The missing file's entry is recorded all the same, and the state file is whole.
  const auto stored = read_local_files(state_file(kLocalFiles));
  // One entry, not two: "old.txt" was already on the PC, and only files that are new there are
  // recorded.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].back(), "new.txt");
  EXPECT_TRUE(log.contains("ERROR - Network error while downloading new.txt"));

  // Once the storage behaves, the next pass brings both.
  srv.clear_faults();
  // The entry recorded for "new.txt" does not keep it from being fetched: the file itself is
  // missing, and that decides.
  download_phase();
  EXPECT_EQ(test::slurp(local / "old.txt"), std::string(4000, 'n'));
  EXPECT_EQ(test::slurp(local / "new.txt"), std::string(4000, 'm'));
}

#ifdef _WIN32
// A plan the machine-control software holds open (without sharing its deletion) cannot be
// replaced: the new version waits, nothing is lost or half-written, and a pass after the file
// is closed brings it.
TEST_F(DownloadPhase, AFileHeldOpenByAnotherProgramIsReplacedAtALaterPass) {
  const std::string plan = add_doc("", "plan.xml", "cloud v1", "2024-05-03T08:15:30Z");
  download_phase();
  const fs::path file = local / "plan.xml";
  ASSERT_EQ(test::slurp(file), "cloud v1");
  // The first download left the time of writing on the file, so the new version needs a time later
  // than that to count as newer.
  srv.update_document(plan, "cloud v2, longer", "2030-01-01T00:00:00Z");

  // Sharing only reading lets the phase look at the file but not rename over it or delete it,
  // which is how the replacement is refused.
  HANDLE held = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  new_lines();
  download_phase();
  ::CloseHandle(held);

  EXPECT_EQ(test::slurp(file), "cloud v1");
  const auto lines = new_lines();
  const std::string busy =
      "WARNING - download: " + file.string() + " is open in another program: it is replaced at a later pass";
  EXPECT_NE(std::find(lines.begin(), lines.end(), busy), lines.end()) << busy;
  for (const auto& name : test::entries_of(local)) EXPECT_FALSE(is_agent_temp_name(name)) << name;

  // Nothing but the closed handle has changed since the last phase, so the refused replacement
  // must have left the file looking older than the cloud's copy.
  download_phase();
  EXPECT_EQ(test::slurp(file), "cloud v2, longer");
}
#endif

TEST_F(DownloadPhase, AKilledConnectionOnOneDocumentDoesNotStopTheOthers) {
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    names.push_back("doc" + std::to_string(i) + ".txt");
    // Odd numbers go to A and even ones to B, six documents each, so the failure is tested across
    // folder tasks as well as within one.
    add_doc(i % 2 ? "A" : "B", names.back(), "content " + std::to_string(i));
  }
  // Cut in the middle of its answer: a connection that closes before any answer is, on a kept
  // connection, asked again on a new one (as a closed idle connection must be).
  srv.add_fault(fake::Fault::truncate("GET storage", 3).nth(5));

  download_phase();

  // Which document makes the fifth storage request depends on the order of the workers, so the
  // test finds the missing one instead of naming it.
  std::vector<std::string> missing;
  for (int i = 0; i < 12; ++i)
    if (!fs::exists(local / (i % 2 ? "A" : "B") / names[i])) missing.push_back(names[i]);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_TRUE(log.contains("ERROR - Network error while downloading " + missing[0]));
  // All twelve are recorded, the failed one too: the entry does not depend on the transfer's
  // success.
  EXPECT_EQ(read_local_files(state_file(kLocalFiles)).size(), 12u);
}

TEST_F(DownloadPhase, WithoutTheRootCertificateNothingIsRequested) {
  add_doc("", "a.txt", "a");
  // The listing is taken while the certificate is still there, because it asks the service itself;
  // afterwards only the phase can fail.
  const Folders tree = device_tree();
  fs::remove(agent.settings.workdir / "AmazonRootCA1.pem");
  srv.clear_journal();
  try {
    download_folder_content_async(phase_pass(), tree, local_files);
    ADD_FAILURE() << "the phase ran";
  } catch (const http::TrustError& e) {
    EXPECT_NE(std::string(e.what()).find("AmazonRootCA1.pem"), std::string::npos) << e.what();
  }
  // The journal was cleared after the listing, so an empty one shows that the certificate is
  // checked before the first request and not when a download needs it.
  EXPECT_TRUE(srv.journal().empty());
  EXPECT_FALSE(fs::exists(local / "a.txt"));
}

TEST_F(DownloadPhase, MoreDocumentsThanThePhaseQueuesAreEachFetchedOnce) {
  // Folder tasks queue more documents than the phase's queue holds: they run the rest.
  constexpr std::size_t kPerFolder = kDownloadQueuedTasks;
  // Three folders, each with as many documents as the queue holds, come to three times its bound.
  // The folder's name is part of the contents, so "d7.txt" of A and of A/B cannot be mistaken for
  // each other.
  const std::vector<std::string> folders = {"", "A", "A/B"};
  for (const auto& f : folders)
    for (std::size_t i = 0; i < kPerFolder; ++i) add_doc(f, "d" + std::to_string(i) + ".txt", f + std::to_string(i));

  download_phase();

  for (const auto& f : folders)
    for (std::size_t i = 0; i < kPerFolder; ++i) {
      const fs::path file = (f.empty() ? local : local / f) / ("d" + std::to_string(i) + ".txt");
      ASSERT_EQ(test::slurp(file), f + std::to_string(i)) << file;
    }
  // An exact count: a document fetched by both the queue and the folder task would leave the right
  // bytes on the disk and show up only here.
  EXPECT_EQ(journal_count("POST /v1/document/{uuid}/async-download"), folders.size() * kPerFolder);
  EXPECT_EQ(read_local_files(state_file(kLocalFiles)).size(), folders.size() * kPerFolder);
}

TEST_F(DownloadPhase, AFailureInOneTaskEndsThePhaseAndTheIterationGoesOn) {
  add_doc("", "bad.txt", "cloud", "yesterday");
  // The file must exist on the PC: its time is then compared with the cloud's, and that is where
  // "yesterday" has to be parsed.
  test::spit(local / "bad.txt", "local");

  // The exception starts in a worker's task and leaves the phase with its own type, so the caller
  // can tell what failed.
  EXPECT_THROW(download_phase(), std::invalid_argument);

  // In an iteration the failure is logged and the walk does not run.
  new_lines();
  iterate();
  const auto lines = new_lines();
  const auto error = std::find(lines.begin(), lines.end(),
                               "ERROR - time data 'yesterday' does not match format '%Y-%m-%dT%H:%M:%SZ' or "
                               "'%Y-%m-%dT%H:%MZ'");
  ASSERT_NE(error, lines.end());
  // The search result is used as a position, so both it and the line after it must exist before
  // the next check reads that line.
  ASSERT_NE(error + 1, lines.end());
  EXPECT_EQ((error + 1)->rfind("INFO - download done in: ", 0), 0u) << "the step's failure is logged once, then its time";
  for (const auto& r : read_infrakit_folders(state_file(kInfrakitFolders)))
    EXPECT_FALSE(r.contains("listingProjectUuid")) << "the walk wrote infrakit_folders";
}

}  // namespace
}  // namespace zarvo
