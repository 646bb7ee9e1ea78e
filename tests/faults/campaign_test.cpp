// The fault campaign against the built agent. One pass runs every round of the table once,
// then a number of kills at random moments; ZARVO_FAULTS_PASSES and ZARVO_FAULTS_KILLS make
// the campaign longer, ZARVO_FAULTS_SEED repeats one. The table of the last run lands in
// faults-report-*.md of the build folder.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "campaign.h"
#include "platform/temp_name.h"

namespace zarvo::faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A variable that is set but empty counts as unset and gives `fallback`. Text that is not a number
// gives 0 through atoi, and a count of 0 means the loop using it does not run.
int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// One row of the table. `kind` names the round in the tally, in the failure trace and in the
// checks. `inject` returns at once without waiting for the agent; the test loop does the waiting.
struct Round {
  const char* kind;
  // Makes work for the agent and aims the fault at it; `n` numbers the pass.
  std::function<void(Campaign&, int n)> inject;
};

const std::string kListing = "GET /v1/folder/{uuid}/documents";
// Used by several rounds. The lambdas read these two strings when a round runs, so they need no
// capture.
const std::string kTicket = "POST /v1/document/async-upload";

// The rounds run in this order against one cloud and one PC, so files of earlier rounds stay and
// are checked again later. New files carry the pass number: pass 1 makes burst-1.xml beside
// burst-0.xml.
const Round kRounds[] = {
    {"connection reset before the answer (download)",
     [](Campaign& c, int) {
       // Updating needs a document that already exists, so big.bin must be in Plans before this
       // round. The newer timestamp gives the agent a reason to download it again.
       c.update_cloud_document("Plans", "big.bin", 3 << 20);
       c.cloud().add_fault(fake::Fault::close("GET storage").repeat(2));
     }},
    {"body cut off (download)",
     [](Campaign& c, int) {
       c.update_cloud_document("Plans", "big.bin", 3 << 20);
       // 1 MiB of the 3 MiB arrives, so a partial file exists when the transfer breaks.
       c.cloud().add_fault(fake::Fault::truncate("GET storage", 1 << 20));
     }},
    {"connection reset (upload)",
     [](Campaign& c, int n) {
       c.add_local_file(fs::path("Trench") / ("upload-reset-" + std::to_string(n) + ".bin"), 2 << 20);
       c.cloud().add_fault(fake::Fault::close("PUT storage").repeat(2));
     }},
    {"5xx burst",
     [](Campaign& c, int n) {
       c.add_cloud_document("Trench", "burst-" + std::to_string(n) + ".xml", 5000);
       c.add_local_file(fs::path("Trench") / ("burst-local-" + std::to_string(n) + ".csv"), 900);
       // The repeat counts may outlast the faulted iteration. What is left over does not reach the
       // next round, because converge_and_check clears the faults first.
       c.cloud().add_fault(fake::Fault::answer(kListing, 503, R"({"message":"busy"})").repeat(4));
       c.cloud().add_fault(fake::Fault::answer(kTicket, 502, "Bad Gateway").repeat(3));
       c.cloud().add_fault(fake::Fault::answer("GET /v1/projects", 500, R"({"message":"down"})").repeat(2));
     }},
    {"non-JSON answers",
     [](Campaign& c, int n) {
       c.add_cloud_document("Plans", "html-" + std::to_string(n) + ".pdf", 3000);
       c.add_local_file(fs::path("Plans") / ("html-local-" + std::to_string(n) + ".txt"), 300);
       c.cloud().add_fault(fake::Fault::not_json("GET /v1/project/{uuid}/folders").repeat(2));
       c.cloud().add_fault(fake::Fault::not_json(kListing).repeat(3));
       c.cloud().add_fault(fake::Fault::not_json("GET /v1/document/{uuid}").repeat(2));
     }},
    {"answers missing fields",
     [](Campaign& c, int n) {
       c.add_cloud_document("", "fields-" + std::to_string(n) + ".loc", 200);
       c.add_local_file(fs::path("Trench") / ("fields-local-" + std::to_string(n) + ".csv"), 400);
       c.cloud().add_fault(fake::Fault::answer(kListing, 200, "{}").repeat(3));
       // The outer `document` member is there and the inner ones are not, so a check for the outer
       // member alone would pass.
       c.cloud().add_fault(fake::Fault::answer(kTicket, 200, R"({"document":{}})").repeat(2));
       c.cloud().add_fault(fake::Fault::answer("POST /v1/document/{uuid}/async-download", 200, "{}").repeat(2));
     }},
    {"time-out of the sign-in",
     [](Campaign& c, int n) {
       c.add_cloud_document("Trench", "late-" + std::to_string(n) + ".xml", 1000);
       // The sign-in waits 15 s for an answer; this one comes later.
       c.cloud().add_fault(fake::Fault::delayed("POST /apilogin.json", 17));
     }},
    // Bodies that end early yet look complete to HTTP: the short file must neither stay on
    // the PC nor go up over the good cloud copy in the same pass.
    {"short body without Content-Length (download)",
     [](Campaign& c, int n) {
       c.add_cloud_document("Plans", "unframed-" + std::to_string(n) + ".bin", 2 << 20);
       // Half of the 2 MiB arrives. Without a length, the closing of the connection is the regular
       // end of the body, so HTTP itself reports no error.
       c.cloud().add_fault(fake::Fault::short_body("GET storage", fake::Fault::Kind::ShortUnframed, 1 << 20));
     }},
    {"Content-Length too low (download)",
     [](Campaign& c, int n) {
       c.add_cloud_document("Plans", "low-length-" + std::to_string(n) + ".bin", 2 << 20);
       // The header announces the short size, so the received bytes match it. The shortfall shows
       // only against a size known from elsewhere.
       c.cloud().add_fault(fake::Fault::short_body("GET storage", fake::Fault::Kind::ShortLength, 1 << 20));
     }},
    {"short chunked body (download)",
     [](Campaign& c, int n) {
       c.add_cloud_document("Trench", "chunked-" + std::to_string(n) + ".xml", 4000);
       c.cloud().add_fault(fake::Fault::short_body("GET storage", fake::Fault::Kind::ShortChunked, 1000));
     }},
    {"deep nesting (documents listing, folder listing, upload ticket)",
     [](Campaign& c, int n) {
       c.add_cloud_document("Trench", "deep-" + std::to_string(n) + ".xml", 800);
       c.add_local_file(fs::path("Plans") / ("deep-local-" + std::to_string(n) + ".txt"), 500);
       // A parser or destructor that recurses needs a stack frame for each of the 100000 levels.
       // An agent that dies of this is counted under `crashes`.
       c.cloud().add_fault(fake::Fault::deep_json(kListing, 100000).repeat(3));
       c.cloud().add_fault(fake::Fault::deep_json("GET /v1/project/{uuid}/folders", 100000));
       c.cloud().add_fault(fake::Fault::deep_json(kTicket, 100000).repeat(2));
     }},
    {"plain-HTTP and foreign download addresses, redirect to plain HTTP",
     [](Campaign& c, int n) {
       c.add_cloud_document("Plans", "moved-" + std::to_string(n) + ".bin", 1 << 20);
       c.add_cloud_document("Trench", "moved-" + std::to_string(n) + ".xml", 900);
       const std::string page = "http://127.0.0.1:9/router/admin";
       c.cloud().add_fault(fake::Fault::address("POST /v1/document/{uuid}/async-download", page));
       c.cloud().add_fault(fake::Fault::address("POST /v1/document/{uuid}/async-download", "ftp://10.0.0.1/x"));
       // This fault comes one step later than the two above: the ticket is good and the storage
       // answer itself sends the agent elsewhere, so checking the ticket's address does not cover
       // it.
       c.cloud().add_fault(fake::Fault::redirect("GET storage", page).repeat(2));
     }},
    {"trickling sign-in (2 bytes/s)",
     [](Campaign& c, int n) {
       c.add_cloud_document("Trench", "trickle-login-" + std::to_string(n) + ".xml", 700);
       // Bytes keep coming, so a time-out for a silent connection would not end this. An answer of
       // 100 bytes would take 50 s.
       c.cloud().add_fault(fake::Fault::trickle("POST /apilogin.json", 2));
     }},
    {"trickling folder listing (2 bytes/s)",
     [](Campaign& c, int n) {
       c.add_cloud_document("Trench", "trickle-list-" + std::to_string(n) + ".xml", 700);
       c.cloud().add_fault(fake::Fault::trickle("GET /v1/project/{uuid}/folders", 2));
     }},
    {"trickling transfer (2 bytes/s)",
     [](Campaign& c, int n) {
       c.add_cloud_document("Plans", "trickled-" + std::to_string(n) + ".bin", 1 << 20);
       // At this rate the 1 MiB would take 524288 s, about six days, so the agent has to give up
       // by itself.
       c.cloud().add_fault(fake::Fault::trickle("GET storage", 2));
     }},
};

// Fills the data root's file system up to `leave` free bytes; returns the filler file.
fs::path fill_disk(const fs::path& root, std::size_t leave) {
  // The caller must remove this file before it expects the agent to converge.
  const fs::path filler = root / "filler.bin";
  std::ofstream out(filler, std::ios::binary);
  const std::string block(64 * 1024, 'f');
  for (;;) {
    const auto space = fs::space(root);
    // Stops one block early so that `leave` is not undercut. With `leave` at 256 KiB and blocks of
    // 64 KiB, writing ends with between 256 and 320 KiB free.
    if (space.available <= leave + block.size()) break;
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    // Hands the block to the file system now; otherwise the next fs::space call could still count
    // buffered bytes as free.
    out.flush();
    if (!out) break;
  }
  return filler;
}

// Kills the agent once a download's temporary file appears in `folder` (or after `limit`).
bool kill_during_download(Campaign& c, const fs::path& folder, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // The folder may be missing or change while the agent works in it. An error just ends this
    // scan, and the next one starts with a fresh code.
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), stop; !ec && it != stop; it.increment(ec)) {
      if (is_agent_temp_name(it->path().filename().string())) {
        c.kill_and_restart();
        return true;
      }
    }
    // The temporary file exists only while the transfer runs, so the pause between scans has to be
    // short.
    std::this_thread::sleep_for(2ms);
  }
  // No temporary file was seen in time. The agent is still killed, so the round tests a restart
  // either way; the result tells the two apart.
  c.kill_and_restart();
  return false;
}

void finish(Campaign& c, const char* name) {
  // `name` keeps the reports of the two tests apart. The table is written before the expectations,
  // so a failed campaign leaves one too.
  c.write_report(fs::path(ZARVO_BINARY_DIR) / (std::string("faults-report-") + name + ".md"));
  EXPECT_EQ(c.tally().data_lost, 0);
  EXPECT_EQ(c.tally().crashes, 0);
  EXPECT_EQ(c.tally().repeated_transfers, 0);
}

// The agent holds the password and the key: a crash must never write them to a core file.
void expect_no_core_dumps(Campaign& c) {
  // Asks the kernel for the limits of the running process, so the agent must be alive here.
  std::ifstream limits("/proc/" + std::to_string(c.agent_pid()) + "/limits");
  std::string line;
  bool seen = false;
  while (std::getline(limits, line))
    if (line.rfind("Max core file size", 0) == 0) {
      seen = true;
      // The label is 18 characters long; after it come the soft limit, the hard limit and the
      // unit. They stay strings because a limit can also read "unlimited".
      std::istringstream fields(line.substr(18));
      std::string soft, hard;
      fields >> soft >> hard;
      EXPECT_EQ(soft, "0") << line;
      // With the hard limit at 0 as well, an unprivileged process cannot raise the soft one again.
      EXPECT_EQ(hard, "0") << line;
    }
  EXPECT_TRUE(seen) << "no core size limit in /proc/PID/limits";
}

TEST(FaultCampaign, NetworkAndServiceFaults) {
  Campaign c;
  c.start();
  // A fatal assertion inside start() leaves only start(), so the test has to stop itself here.
  if (HasFatalFailure()) return;
  expect_no_core_dumps(c);
  // Sets a converged starting point, so that a failure in the first round belongs to its fault and
  // not to the first sync.
  c.converge_and_check("first run");
  const int passes = env_int("ZARVO_FAULTS_PASSES", 1);
  for (int pass = 0; pass < passes; ++pass) {
    for (const Round& r : kRounds) {
      SCOPED_TRACE(r.kind);
      r.inject(c, pass);
      ++c.tally().faults[r.kind];
      c.wait_iterations(1);
      // Must come before converge_and_check: converging would replace a short file with a whole
      // one and hide it. If 1 MiB of a new 2 MiB document stood in the folder, it would show here.
      c.check_whole_or_absent(r.kind);
      c.converge_and_check(r.kind);
    }
  }
  finish(c, "network");
}

TEST(FaultCampaign, DiskDeletionsAndKills) {
  Campaign c;
  std::string why;
  // Has to happen before start(), while no agent uses the data root. Where mounting is not
  // allowed, the disk-full round is left out and the reason goes into the report.
  const bool small_disk = c.mount_small_data_root(48u << 20, why);
  if (!small_disk) c.tally().skip_reason["disk full (data root on a small tmpfs)"] = why;
  c.start();
  if (HasFatalFailure()) return;
  c.converge_and_check("first run");

  const int passes = env_int("ZARVO_FAULTS_PASSES", 1);
  const int kills = env_int("ZARVO_FAULTS_KILLS", 3);
  for (int pass = 0; pass < passes; ++pass) {
    if (small_disk) {
      const char* kind = "disk full (data root on a small tmpfs)";
      SCOPED_TRACE(kind);
      // The disk is filled before the new documents appear, so the agent cannot fetch them while
      // there is still room. The 3 MiB and 1 MiB below do not fit into what is left.
      const fs::path filler = fill_disk(c.data_root(), 256 * 1024);
      c.update_cloud_document("Plans", "big.bin", 3 << 20);
      c.add_cloud_document("Plans", "full-" + std::to_string(pass) + ".bin", 1 << 20);
      ++c.tally().faults[kind];
      c.wait_iterations(1);
      // Space must be back before the check, which expects both documents whole on the PC.
      fs::remove(filler);
      c.converge_and_check(kind);
    }

    {
      const char* kind = "read-only file in a folder deleted in the cloud";
      SCOPED_TRACE(kind);
      const std::string name = "Old-" + std::to_string(pass);
      c.add_cloud_document(name, "kept.txt", 100);
      // The iteration under way may already have listed the folders; the second one begins after
      // the document was added.
      c.wait_iterations(2);
      const fs::path local = c.project_dir() / name / "kept.txt";
      ASSERT_TRUE(fs::exists(local)) << "the folder to delete never arrived";
      // Replaces the whole mode with 0444, so nobody has write permission on the file.
      fs::permissions(local, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
      c.cloud().delete_folder(c.cloud().folder_by_path(c.project_uuid(), Campaign::device_path() + "/" + name)->uuid);
      ++c.tally().faults[kind];
      c.converge_and_check(kind);
      // The common invariants look for files that must exist, so a folder left behind needs its
      // own check.
      EXPECT_FALSE(fs::exists(c.project_dir() / name)) << "the folder deleted in the cloud stayed on the PC; the log:\n"
                                                       << c.log_tail(150);
    }

    {
      const char* kind = "SIGKILL during a download";
      SCOPED_TRACE(kind);
      // 3 MiB gives the temporary file time to be seen before the download ends.
      c.update_cloud_document("Plans", "big.bin", 3 << 20);
      kill_during_download(c, c.project_dir() / "Plans", 30s);
      ++c.tally().faults[kind];
      c.converge_and_check(kind);
    }

    for (int k = 0; k < kills; ++k) {
      const char* kind = "SIGKILL at a random moment of an iteration";
      SCOPED_TRACE(kind);
      // Work in both directions, so the kill can hit a download or an upload. Pass and kill number
      // keep the names apart, as in kill-0-2.xml.
      c.add_cloud_document("Trench", "kill-" + std::to_string(pass) + "-" + std::to_string(k) + ".xml", 2000);
      c.add_local_file(fs::path("Trench") / ("kill-local-" + std::to_string(pass) + "-" + std::to_string(k) + ".csv"),
                       1500);
      c.wait_log("Username: ");  // an iteration begins with the sign-in
      // Gives a delay of 0 to 2499 ms from the campaign's own generator, so the same seed draws
      // the same delays.
      std::this_thread::sleep_for(std::chrono::milliseconds(c.rng()() % 2500));
      c.kill_and_restart();
      ++c.tally().faults[kind];
      c.converge_and_check(kind);
    }
  }
  finish(c, "disk-and-kills");
}

// The steps of a pass as the service sees them, in their order: one call each (the n-th of
// up to `calls` in a pass with transfers both ways, chosen by the seed). The kill lands while
// that call is held, before the service did anything with it: so the agent ends on the
// boundary before the step, with everything before it done (a held upload or download also
// lands with the other transfers of its phase running or finished).
struct Step {
  const char* endpoint;
  int calls;
};
const Step kSteps[] = {
    {"POST /apilogin.json", 1},
    {"GET /v1/projects", 1},
    {"GET /v1/project/{uuid}/folders", 1},
    {"GET /v1/equipment/by-project/{uuid}", 1},
    {"GET /v1/folder/{uuid}/documents", 3},
    {"POST /v1/document/{uuid}/async-download", 2},
    {"GET storage", 2},
    {"POST /v1/folder", 1},
    {"POST /v1/document/async-upload", 3},
    {"PUT storage", 3},
    {"GET /v1/document/{uuid}", 3},
};

// Kills the agent at each step of a pass that moves files both ways, then lets a clean pass
// run: every edit the user made is on the PC and in the cloud (or in the backup area), no
// edit is taken for a conflict, and no version goes up twice. Each round edits the files the
// kill of the round before may have left half recorded.
TEST(FaultCampaign, KillAtEachStepOfAPass) {
  Campaign c;
  const fs::path edited[] = {fs::path("Trench") / "edit-a.csv", fs::path("Trench") / "edit-b.csv"};
  for (const auto& f : edited) c.add_local_file(f, 800);
  c.start();
  if (HasFatalFailure()) return;
  c.converge_and_check("first run");
  int round = 0;
  std::size_t from = 0;
  std::set<fs::path> put_aside;
  auto check = [&](const std::string& kind) {
    for (const auto& w : c.warnings_since(from, "conflict: "))
      ADD_FAILURE() << kind << ": a false conflict: " << w;
    for (const auto& copy : c.backup_copies_of_own_files())
      if (put_aside.insert(copy).second)
        ADD_FAILURE() << kind << ": a user edit was put aside into the backup area: " << copy;
    for (const auto& [version, n] : c.versions_sent_twice()) {
      ADD_FAILURE() << kind << ": " << version << " went up " << n << " times";
      c.tally().repeated_transfers += n - 1;
    }
  };
  for (const Step& step : kSteps) {
    const std::string kind = std::string("SIGKILL at the step ") + step.endpoint;
    SCOPED_TRACE(kind);
    const std::string n = std::to_string(++round);
    from = c.log_size();
    // Work both ways: two edits of synced PC files, a new PC file in a new folder, a new and
    // a changed cloud document.
    for (const auto& f : edited) c.edit_local_file(f);
    c.add_local_file(fs::path("Step-" + n) / ("new-" + n + ".csv"), 600);
    c.add_cloud_document("Trench", "cloud-" + n + ".xml", 3000);
    c.update_cloud_document("Trench", "trench.xml", 4096);

    const int nth = 1 + static_cast<int>(c.rng()() % static_cast<unsigned>(step.calls));
    const std::size_t before = c.cloud().received(step.endpoint);
    fake::Fault hold = fake::Fault::close(step.endpoint).nth(nth);
    hold.delay = 8;  // held, then closed unanswered: long enough for the kill
    c.cloud().add_fault(hold);
    const bool reached = e2e::eventually(
        [&] { return c.cloud().received(step.endpoint) >= before + static_cast<std::size_t>(nth); }, 30s);
    if (!reached) c.tally().skip_reason[kind] = "the call was not made in the pass; killed at the pass's end";
    c.kill_and_restart();
    ++c.tally().faults[kind];
    c.converge_and_check(kind);
    check(kind);
  }
  {
    // The edits after the last kill go up once too, without a conflict.
    const char* kind = "edits after the last kill";
    SCOPED_TRACE(kind);
    from = c.log_size();
    for (const auto& f : edited) c.edit_local_file(f);
    c.converge_and_check(kind);
    check(kind);
  }
  finish(c, "steps");
}

}  // namespace
}  // namespace zarvo::faults
