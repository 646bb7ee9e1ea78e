/*
 * Drives a real agent process against a fake cloud server and checks that faults and kills lose no
 * data. The constructor seeds the server, and start() lays out the PC's files, sets the
 * environment and launches the agent. The methods that add or change files record the expected
 * bytes in maps. Progress is read from the agent's log, where ended iterations are counted.
 * converge_and_check() then removes the faults, lets the agent settle and compares cloud, disk and
 * maps, adding mismatches to the tally that write_report() prints. A small data root must be
 * mounted before start().
 */
#include "campaign.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/replace_file.h"
#include "platform/temp_name.h"
#include "support/files.h"
#include "sync/state_files.h"
#include "platform/temp_name.h"

namespace zarvo::faults {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUser = "op1@example.com";
constexpr const char* kSerial = "SN1";
// start() spells the same name out in UserConfig.xml, so the two have to change together.
constexpr const char* kProject = "Site A";

using test::slurp;
using test::spit;

// The file-name safe form of a cloud name, as the agent names its local file.
std::string safe_name(std::string name) {
  // Characters that Windows forbids in file names become underscores: "plan: rev?.pdf" is expected
  // on the PC as "plan_ rev_.pdf".
  for (char& c : name)
    if (std::strchr("<>:\"/\\|?*", c)) c = '_';
  return name;
}

// Names the agent gives its own temporary files: downloads and state-file writes.
bool is_temporary_name(const std::string& name) {
  // Uses the agent's own rule, so the check follows if the naming of temporary files changes.
  return is_agent_temp_name(name);
}

std::uint64_t seed_from_env() {
  if (const char* s = std::getenv("ZARVO_FAULTS_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

// The documents cover different cases: a name that must be altered for the PC, a file of 3 MiB
// that takes longer to transfer, and small ones at the top and in subfolders. Fixed timestamps lie
// in the past, so later updates stamped with the current time are newer.
std::string site_seed() {
  const std::string device = Campaign::device_path();
  return R"({
    "users": [{"uuid": "u-op1", "username": ")" + std::string(kUser) + R"(", "password": "pw"}],
    "projects": [{
      "id": 101, "uuid": "p-site-a", "name": ")" + std::string(kProject) + R"(",
      "folders": [{"path": ")" + device + R"(", "uuid": "f-device"}, ")" + device + R"(/Trench", ")" + device + R"(/Plans"],
      "documents": [
        {"folderPath": ")" + device + R"(", "name": "Baustelle.loc", "content": "LOC Site A\n", "timestamp": "2024-05-03T08:15:30Z"},
        {"folderPath": ")" + device + R"(/Trench", "name": "trench.xml", "size": 4096, "timestamp": "2024-05-03T08:15:30Z"},
        {"folderPath": ")" + device + R"(/Plans", "name": "plan: rev?.pdf", "size": 20000, "timestamp": "2024-05-04T09:00:00Z"},
        {"folderPath": ")" + device + R"(/Plans", "name": "big.bin", "size": 3145728, "timestamp": "2024-05-04T09:00:00Z"}
      ],
      "equipment": [{"name": "Bagger1", "type": "EXCAVATOR", "vendor": "zarvo"}]
    }]
  })";
}

// Two as-built points recorded by the machine.
std::string points_and_lines() {
  // The arguments go into the XML unescaped, so pass plain numbers.
  auto point = [](const std::string& id, const std::string& x) {
    return "<item><key><int>" + id + "</int></key><value><CL_zarvoPoint><zarvoPoint><X>" + x +
           "</X><Y>200.25</Y><Z>12.0</Z></zarvoPoint><Attributes><Code>K1</Code><DeviceInfo>Bagger1</DeviceInfo>"
           "<LastChangedAt>1717000000</LastChangedAt></Attributes></CL_zarvoPoint></value></item>";
  };
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ZarvoData><Points><PointEntries>" + point("1", "100.5") +
         point("2", "101.5") + "</PointEntries></Points><Lines><LineEntries></LineEntries></Lines></ZarvoData>\n";
}

}  // namespace

// Gives "/00 ZARVO-PILOT-DATA/op1_SN1". The op1 part is written out and matches the start of
// kUser, so changing the user means changing it here as well.
std::string Campaign::device_path() { return "/00 ZARVO-PILOT-DATA/op1_" + std::string(kSerial); }

Campaign::Campaign() : rng_(seed_from_env()) {
  const std::uint64_t seed = rng_();
  rng_.seed(seed);
  std::cout << "fault campaign: random seed " << seed << " (ZARVO_FAULTS_SEED repeats a run)\n";
  // The server must be seeded before the lookup below, which dereferences its result without a
  // check.
  srv_ = std::make_unique<fake::Server>();
  srv_->seed_json(site_seed());
  project_ = srv_->project_by_name(kProject)->uuid;
  wd_ = std::make_unique<e2e::Workdir>();
}

// The agent goes first, so it no longer works against a vanishing server or directory. The lazy
// unmount detaches the tmpfs even if something still holds it open, and it happens while wd_ still
// exists, because data_root() takes its path from there.
Campaign::~Campaign() {
  agent_.reset();
  srv_.reset();
  if (mounted_) ::umount2(data_root().c_str(), MNT_DETACH);
}

fs::path Campaign::data_root() const { return wd_->path() / "data-root"; }
fs::path Campaign::project_dir() const { return data_root() / "current" / "Baustelle" / kProject; }

// Call it before start(): a mount over a filled directory would hide the files already there.
// Mounting needs privileges, so a refusal is returned with its reason in why, and the caller can
// skip the case.
bool Campaign::mount_small_data_root(std::size_t size, std::string& why) {
  fs::create_directories(data_root());
  const std::string opts = "size=" + std::to_string(size) + ",mode=0755";
  if (::mount("tmpfs", data_root().c_str(), "tmpfs", 0, opts.c_str()) != 0) {
    why = std::string("no tmpfs can be mounted here: ") + std::strerror(errno);
    return false;
  }
  // Set after success only, so the destructor never tries to unmount something that was not
  // mounted here.
  mounted_ = true;
  return true;
}

void Campaign::start() {
  const fs::path root = data_root();
  spit(root / "ZARVO-Navi" / "UserConfig.xml",
       "<UserConfig><Baustelle><Name>Site A</Name><Created>2024-03-01T07:30:00.5</Created></Baustelle></UserConfig>");
  spit(root / "ZARVO-Navi" / "UserConfigMachine.xml",
       "<UserConfigMachine><ActualEntity>Excavator</ActualEntity><Machine><Name>Bagger1</Name></Machine>"
       "</UserConfigMachine>");
  fs::create_directories(root / "current" / "Maschine" / "Bagger" / "Bagger1");
  fs::create_directories(root / "current" / "Maschine" / "Rover");
  // What the machine recorded, and a file of the operator: both must reach the cloud once.
  spit(project_dir() / "Trench" / "PointsAndLines.xml", points_and_lines());
  // Registered in the maps, so its bytes are checked later. PointsAndLines.xml is written directly
  // and therefore checked just for being present.
  add_local_file(fs::path("Trench") / "measure-0.csv", 700);

  // copy_file throws when the target already exists, so start() can run once for a given working
  // directory.
  fs::copy_file(srv_->ca_pem_path(), wd_->path() / "amazon_cert.pem");
  replace_file(wd_->path() / "config.txt", std::string(kUser) + ";pw;1");
  auto& env = wd_->env;
  env["ZARVO_BASE_URL"] = srv_->base_url();
  env["ZARVO_SERIAL"] = kSerial;
  env["ZARVO_GNSS_PORT"] = "1";  // nothing listens: the position step logs and goes on
  env["ZARVO_GNSS_TIMEOUT"] = "0.5";
  env["ZARVO_ORGANIZATION_UUID"] = "9c1d0e4a-0000-4000-8000-00000000a11c";
  env["TZ"] = "UTC";
  // The trickle rounds wait out these limits; the defaults (300 s, 60 s) would make them long.
  env["ZARVO_CALL_TIMEOUT"] = "20";
  env["ZARVO_STORAGE_STALL_TIME"] = "10";
  // Passed on so that the sanitizer settings of the test run also govern the agent, whose output
  // is searched for reports later.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env[name] = v;

  agent_ = std::make_unique<e2e::AgentProcess>(*wd_);
  // The first iteration brings PC and cloud into step before faults begin. A failed ASSERT returns
  // from start() alone, so the caller has to look for a fatal failure itself.
  ASSERT_TRUE(wait_iterations(1)) << "the agent's first iteration never ended; its log ends with:\n" << log_tail();
}

// Gives -1 when no agent was started. Check for it before sending signals, since kill() takes -1
// to mean every process it may reach.
pid_t Campaign::agent_pid() const { return agent_ ? agent_->pid() : -1; }

void Campaign::kill_and_restart() {
  iterations_before_run_ = ended_iterations();
  // Saved before agent_ is replaced, or sanitizer reports of the old process would be lost to the
  // later scan.
  dead_outputs_.push_back(agent_->err());
  // An explicit kill is needed because make_unique starts the new process before the assignment
  // destroys the old object; without it two agents would share one working directory.
  agent_->kill();
  ++tally_.kills;
  agent_ = std::make_unique<e2e::AgentProcess>(*wd_);
}

std::string Campaign::log_tail(std::size_t n) const {
  const auto lines = wd_->log_lines();
  std::string out;
  // With 50 lines and n = 20 the loop starts at 30. Testing the size first keeps the unsigned
  // subtraction from wrapping when the log is shorter than n.
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
    out += "  " + lines[i].level + " - " + lines[i].message + "\n";
  return out;
}

int Campaign::ended_iterations() const {
  int n = 0;
  // Needs the exact message, so a change of the agent's wording would leave the waits below
  // without progress.
  for (const auto& l : wd_->log_lines()) n += l.message == "end of sync.";
  return n;
}

void Campaign::scan_sanitizer_output() {
  std::string err = agent_ ? agent_->err() : "";
  // Includes the processes that were killed or ended, not just the running one.
  for (const auto& d : dead_outputs_) err += d;
  int findings = 0;
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer"}) {
    for (std::size_t at = err.find(mark); at != std::string::npos; at = err.find(mark, at + 1)) ++findings;
  }
  // Assigned, not added: each scan covers the full output again, so adding would count old reports
  // twice. For the same reason a finding fails the later rounds as well.
  tally_.sanitizer_findings = findings;
  EXPECT_EQ(findings, 0) << "sanitizer reports in the agent's output:\n" << err;
}

// Turns an unexpected end into one failure and one counted crash, then replaces the process. Kills
// by the campaign itself do not land here, as kill_and_restart() has a new agent running before it
// returns.
void Campaign::check_agent_alive() {
  if (agent_->running()) return;
  ++tally_.crashes;
  const std::string err = agent_->err();
  ADD_FAILURE() << "the agent ended on its own (exit status " << agent_->wait_exit(0ms).value_or(-1)
                << "); standard error:\n"
                << err;
  // Start it again so the campaign can go on and show more.
  dead_outputs_.push_back(err);
  iterations_before_run_ = ended_iterations();
  agent_ = std::make_unique<e2e::AgentProcess>(*wd_);
}

bool Campaign::wait_iterations(int n, std::chrono::seconds limit) {
  // The target is a total over the log: with 7 ended iterations and n = 2 it is 9. An iteration
  // already under way counts once it ends, so the first of the n may have begun before this call.
  const int target = ended_iterations() + n;
  const bool done = e2e::eventually(
      [&] {
        // A dead agent ends the wait early instead of using up the limit. That is why done alone
        // is no success and the count is compared again below.
        if (!agent_->running()) return true;
        return ended_iterations() >= target;
      },
      limit);
  check_agent_alive();
  const bool reached = done && ended_iterations() >= target;
  tally_.iterations = ended_iterations();
  return reached;
}

bool Campaign::wait_log(const std::string& text, std::chrono::seconds limit) {
  // Lines already in the log do not count, so call this before the expected message can appear.
  const std::size_t before = wd_->log_lines().size();
  return e2e::eventually(
      [&] {
        auto lines = wd_->log_lines();
        for (std::size_t i = before; i < lines.size(); ++i)
          if (lines[i].message.find(text) != std::string::npos) return true;
        // The wait also ends when the agent stops, so the result alone does not prove that the
        // text was logged.
        return !agent_->running();
      },
      limit);
}

std::string Campaign::bytes(std::size_t size) {
  std::string s(size, '\0');
  // Draws from the campaign's one generator, so the content depends on the order of all earlier
  // draws.
  for (auto& c : s) c = static_cast<char>('a' + rng_() % 26);
  return s;
}

void Campaign::add_cloud_document(const std::string& subfolder, const std::string& name, std::size_t size) {
  const std::string folder = srv_->ensure_folder_path(project_, device_path() + (subfolder.empty() ? "" : "/" + subfolder));
  const std::string b = bytes(size);
  srv_->add_document(folder, name, b);
  // Two records with different uses: cloud_made_ is compared with the copy on the PC,
  // cloud_versions_ with the copy in the cloud. The keys hold the name as given, so use names that
  // safe_name() would leave alone.
  cloud_made_[fs::path(subfolder) / name] = b;
  cloud_versions_[fs::path(subfolder) / name] = b;
}

void Campaign::update_cloud_document(const std::string& subfolder, const std::string& name, std::size_t size) {
  auto doc = srv_->document_by_path(project_, device_path() + (subfolder.empty() ? "" : "/" + subfolder), name);
  ASSERT_TRUE(doc) << "no cloud document " << subfolder << "/" << name;
  // A new version: another size and the time of now, later than the PC's copy.
  std::size_t new_size = size + 1 + rng_() % 4096;
  // Makes sure the size really changes. With size 100 and a draw of 0 the new size is 101; if the
  // document already has 101 bytes, it becomes 102.
  if (new_size == doc->bytes.size()) ++new_size;
  const std::string b = bytes(new_size);
  srv_->update_document(doc->uuid, b, fake::format_timestamp(static_cast<std::int64_t>(std::time(nullptr))));
  // From here on the cloud must keep this version: a failed update download never lets the
  // older local copy go up over it. (The PC's copy may stay the older one, whole, until a
  // download of the new one succeeds, so the check of new files leaves it out.)
  cloud_made_.erase(fs::path(subfolder) / name);
  cloud_versions_[fs::path(subfolder) / name] = b;
}

void Campaign::add_local_file(const fs::path& relative, std::size_t size) {
  // The maps tell versions apart by size, so empty files are not tracked and the request is
  // ignored.
  if (size == 0) return;
  while (local_versions_.count(size)) ++size;
  const std::string b = bytes(size);
  spit(project_dir() / relative, b);
  local_made_[relative] = b;
  // Storage uploads are matched to files by body size alone, so each size may stand for one
  // version: if 700 is taken, the file gets 701 bytes.
  local_versions_[size] = relative;
}

void Campaign::edit_local_file(const fs::path& relative) {
  const fs::path file = project_dir() / relative;
  // A known file grows by 1 to 64 bytes, so 700 becomes 701 to 764, then moves on past sizes
  // already used. A file not yet recorded starts at 500.
  std::size_t size = local_made_.count(relative) ? local_made_[relative].size() + 1 + rng_() % 64 : 500;
  while (local_versions_.count(size)) ++size;
  const std::string b = bytes(size);
  spit(file, b);
  // A time of its own: an edit in the same second as the last sync is still an edit.
  const auto was = fs::last_write_time(file);
  // Has to follow the write, which sets the time itself.
  fs::last_write_time(file, was + std::chrono::seconds(1));
  local_made_[relative] = b;
  local_versions_[size] = relative;
}

std::size_t Campaign::log_size() const { return wd_->log_lines().size(); }

// Take log_size() before the step in question and pass it as from, so older warnings stay out.
std::vector<std::string> Campaign::warnings_since(std::size_t from, const std::string& part) const {
  std::vector<std::string> out;
  const auto lines = wd_->log_lines();
  for (std::size_t i = from; i < lines.size(); ++i)
    if (lines[i].level == "WARNING" && lines[i].message.find(part) != std::string::npos) out.push_back(lines[i].message);
  return out;
}

std::vector<fs::path> Campaign::backup_copies_of_own_files() const {
  std::vector<fs::path> out;
  const fs::path area = wd_->path() / "backup";
  std::error_code ec;
  // A missing backup directory sets ec and the loop does not run, which yields an empty list
  // instead of an exception.
  for (fs::recursive_directory_iterator it(area, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Backup copies are recognised by the original file name plus a dot and a suffix, as in
    // "measure-0.csv." followed by more text. The folder is not compared.
    for (const auto& [rel, b] : local_made_)
      if (name.rfind(rel.filename().string() + ".", 0) == 0) out.push_back(it->path().lexically_relative(area));
  }
  return out;
}

// Adds the successful uploads to the running totals and then empties the whole journal, for all
// endpoints. No upload is counted twice, and later journal reads see just what came after.
void Campaign::count_puts() {
  for (const auto& put : srv_->journal("PUT storage"))
    if (put.status == 200) ++puts_by_size_[put.body_size];
  srv_->clear_journal();
}

// Works on the totals gathered by count_puts(), so uploads since its last call are not included.
// Sizes that belong to no local version are ignored.
std::map<fs::path, int> Campaign::versions_sent_twice() const {
  std::map<fs::path, int> out;
  for (const auto& [size, n] : puts_by_size_)
    if (const auto it = local_versions_.find(size); it != local_versions_.end() && n > 1)
      out[it->second.string() + " (" + std::to_string(size) + " bytes)"] = n;
  return out;
}

void Campaign::check_whole_or_absent(const std::string& round) {
  for (const auto& [rel, b] : cloud_made_) {
    const fs::path local = project_dir() / rel;
    std::error_code ec;
    // A file may be absent after a fault; a file that is present must be complete.
    if (!fs::exists(local, ec)) continue;
    ++tally_.files_checked;
    const std::string got = slurp(local);
    if (got != b) {
      ++tally_.data_lost;
      ADD_FAILURE() << round << ": after the faulted iteration " << local << " holds " << got.size()
                    << " bytes, the cloud " << b.size();
    }
  }
}

void Campaign::converge_and_check(const std::string& round) {
  // Comes first, since a fault with repeats left would also hit the iterations that are meant to
  // recover.
  srv_->clear_faults();
  // One iteration to finish what the fault interrupted, then one that must find nothing to do.
  EXPECT_TRUE(wait_iterations(2)) << round << ": the agent did not converge; its log ends with:\n" << log_tail();
  // Empties the journal at this point, so the uploads needed to recover are not taken for repeated
  // ones below.
  count_puts();
  EXPECT_TRUE(wait_iterations(1)) << round << ": no idle iteration after convergence; its log ends with:\n"
                                  << log_tail();

  // An idle iteration transfers nothing up: no bytes reach the storage. An upload ticket asked
  // for and then not used sends nothing; it is reported, not counted as a transfer.
  for (const char* endpoint : {"POST /v1/document/async-upload", "POST /v1/image/async-upload"}) {
    const auto calls = srv_->journal(endpoint);
    if (!calls.empty())
      std::cout << "fault campaign: note: " << round << ": " << calls.size() << " \"" << endpoint
                << "\" calls in an iteration after convergence; first: " << calls[0].body << "\n";
  }
  int stored = 0;
  for (const auto& put : srv_->journal("PUT storage")) stored += put.status == 200;
  EXPECT_EQ(stored, 0) << round << ": " << stored << " versions went into the storage in an iteration after convergence";
  tally_.repeated_transfers += stored;
  // Sending a logpoint again is tolerated as long as the server answers 409, its refusal of one it
  // already has. Any other status counts as a repeated transfer.
  for (const auto& lp : srv_->journal("POST /v1/logpoint")) {
    EXPECT_EQ(lp.status, 409) << round << ": a logpoint was sent again and taken: " << lp.body;
    tally_.repeated_transfers += lp.status != 409;
  }
  // The machine's file stays where it is.
  ++tally_.files_checked;
  if (!fs::exists(project_dir() / "Trench" / "PointsAndLines.xml")) {
    ++tally_.data_lost;
    ADD_FAILURE() << round << ": PointsAndLines.xml is gone from the PC";
  }

  // Every cloud document of the device tree is on the PC, whole.
  const std::string device = device_path();
  std::set<fs::path> cloud_files;
  for (const auto& d : srv_->all_documents()) {
    if (d.folder_path.rfind(device, 0) != 0) continue;
    EXPECT_FALSE(is_temporary_name(d.name)) << round << ": a temporary file reached the cloud: " << d.folder_path
                                            << "/" << d.name;
    if (is_temporary_name(d.name)) ++tally_.data_lost;
    // Documents without finished content are not expected on the PC, and they stay out of
    // cloud_files too.
    if (d.state != "AVAILABLE" && d.state != "PARSING_SUCCESS") continue;
    fs::path rel;
    std::string rest = d.folder_path.substr(device.size());
    // Rebuilds the local path from the cloud folder: for a folder ending in op1_SN1/Plans the rest
    // is "/Plans", which splits into an empty part, skipped, and "Plans".
    std::stringstream parts(rest);
    for (std::string part; std::getline(parts, part, '/');)
      if (!part.empty()) rel /= part;
    rel /= safe_name(d.name);
    // Recorded before the local check, because the loop over the PC's own files asks this set
    // whether a file arrived.
    cloud_files.insert(rel);
    ++tally_.files_checked;
    const fs::path local = project_dir() / rel;
    if (!fs::exists(local)) {
      ++tally_.data_lost;
      ADD_FAILURE() << round << ": the cloud holds " << d.folder_path << "/" << d.name << " but " << local
                    << " is missing";
      continue;
    }
    if (local_made_.count(rel)) continue;  // the PC's own files are checked below
    // The cloud still holds what was put there: nothing went up over it (a short download
    // taken for the file would come back up as a "changed" local file).
    if (auto made = cloud_versions_.find(rel.lexically_normal()); made != cloud_versions_.end() && made->second != d.bytes) {
      ++tally_.data_lost;
      ADD_FAILURE() << round << ": the cloud copy of " << rel << " was replaced: " << d.bytes.size()
                    << " bytes instead of " << made->second.size();
    }
    const std::string got = slurp(local);
    if (got != d.bytes) {
      ++tally_.data_lost;
      ADD_FAILURE() << round << ": " << local << " holds " << got.size() << " bytes, the cloud " << d.bytes.size();
    }
  }
  // Every file the PC made is unchanged and has reached the cloud with the same bytes.
  for (const auto& [rel, b] : local_made_) {
    ++tally_.files_checked;
    const fs::path local = project_dir() / rel;
    if (!fs::exists(local) || slurp(local) != b) {
      ++tally_.data_lost;
      ADD_FAILURE() << round << ": the PC's own file " << local << " is missing or changed";
      continue;
    }
    if (!cloud_files.count(rel)) {
      ++tally_.data_lost;
      ADD_FAILURE() << round << ": the PC's file " << rel << " never reached the cloud";
      continue;
    }
    // A failed attempt may leave a document that never got its bytes; one finished copy with
    // the PC's bytes is what counts.
    bool held = false;
    if (auto folder = srv_->folder_by_path(project_, device + "/" + rel.parent_path().generic_string()))
      for (const auto& d : srv_->documents(folder->uuid))
        held |= d.name == rel.filename().string() && d.bytes == b &&
                (d.state == "AVAILABLE" || d.state == "PARSING_SUCCESS");
    if (!held) {
      ++tally_.data_lost;
      ADD_FAILURE() << round << ": the cloud copy of " << rel << " differs from the PC's file";
    }
  }
  // Every state file reads back whole.
  try {
    // The readers are called for their exceptions alone. The first file that fails ends the block,
    // so one round adds at most one loss here.
    read_local_files(wd_->path() / kLocalFiles);
    read_infrakit_folders(wd_->path() / kInfrakitFolders);
    read_infrakit_files(wd_->path() / kInfrakitFiles);
  } catch (const std::exception& e) {
    ++tally_.data_lost;
    ADD_FAILURE() << round << ": a state file does not read: " << e.what();
  }
  tally_.files_checked += 3;
  // Runs at the end of the round, so reports printed during recovery are included.
  scan_sanitizer_output();
}

void Campaign::write_report(const fs::path& file) const {
  std::ostringstream md;
  md << "| fault | injected |\n|---|---|\n";
  // Sums the injected faults only; kinds that were skipped get a row with their reason, and kills
  // have a row of their own.
  int total = 0;
  for (const auto& [kind, n] : tally_.faults) {
    md << "| " << kind << " | " << n << " |\n";
    total += n;
  }
  for (const auto& [kind, why] : tally_.skip_reason) md << "| " << kind << " | not run: " << why << " |\n";
  md << "\n| measure | value |\n|---|---|\n"
     << "| faults injected | " << total << " |\n"
     << "| agent killed (SIGKILL) | " << tally_.kills << " |\n"
     << "| sync iterations | " << tally_.iterations << " |\n"
     << "| files checked | " << tally_.files_checked << " |\n"
     << "| data lost | " << tally_.data_lost << " |\n"
     << "| transfers repeated after convergence | " << tally_.repeated_transfers << " |\n"
     << "| crashes | " << tally_.crashes << " |\n"
     << "| sanitizer findings in the agent | " << tally_.sanitizer_findings << " |\n";
  // If the file cannot be opened nothing is thrown, and the table still appears on standard
  // output.
  std::ofstream(file) << md.str();
  std::cout << md.str();
}

}  // namespace zarvo::faults
