// The PC of user op1 (serial 4711) working on "Site A" with the GEO software, against a
// fresh fake service: the device folder op1_4711 exists in the cloud and the project folder
// on the PC. Tests run single phases or whole iterations, and change the cloud in between
// through the fake's model as a user of the web app would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "client/getProject.h"
#include "driver/driver.h"
#include "fielddata/add_equipment.h"
#include "platform/fs.h"
#include "support/fake_clock.h"
#include "sync/active_project.h"
#include "sync/device_tree.h"
#include "sync/download_phase.h"
#include "sync/state_files.h"
#include "sync/sync_fixture.h"
#include "sync/synch.h"

namespace zarvo::test {

inline const std::string kPilot = "/00 ZARVO-PILOT-DATA";
inline const std::string kDevicePath = kPilot + "/op1_4711";

// A local wall-clock reading, e.g. at(2024, 5, 3, 10, 15, 30).
inline LocalTime at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return local_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// An instant given by its UTC reading, in seconds since the epoch.
inline std::int64_t utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return (sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s}).time_since_epoch().count();
}

inline LocalTime mtime_of(const std::filesystem::path& p) { return to_local_time(modification_seconds(p)); }
inline void set_mtime(const std::filesystem::path& p, LocalTime t) { set_file_times(p, from_local_time(t)); }

// One whole sync iteration as the driver runs it: a new pass of `agent` and, when the pass
// completed, the driver's end step (the loop running, the interval "60"). The settings' clock
// must be a fake one: the end step waits for the interval on it.
inline PassOutcome run_iteration(TestAgent& agent) {
  const PassOutcome outcome = syncInfrakit(agent.new_pass());
  if (outcome == PassOutcome::Completed) {
    Driver driver(agent.settings);
    driver.is_running = true;
    driver.finishing_sync("60");
  }
  return outcome;
}

class CloudToPc : public SyncServiceTest {
 protected:
  void SetUp() override {
    SyncServiceTest::SetUp();
    agent.settings.clock = &clk;
    agent.settings.serial.override_value = "4711";
    spit(agent.settings.pathActiveProjectGeo,
               "<UserConfig><Baustelle><Name>Site A</Name><Created>2024-03-01T07:30:00.5</Created></Baustelle>"
               "</UserConfig>");
    std::filesystem::create_directories(add_equipment::excavator_folder(agent.settings.data_root));
    std::filesystem::create_directories(add_equipment::rover_folder(agent.settings.data_root));
    site = add_project("Site A");
    device = srv.ensure_folder_path(site, kDevicePath);
    local = site_root() / "Site A";
    std::filesystem::create_directories(local);
  }

  // The running pass as the iteration hands it to its phases: the project "Site A", its
  // device folder op1_4711.
  Pass& phase_pass() {
    Pass& p = pass();
    p.project = "Site A";
    p.active_project_uuid = site;
    p.toughpadOrdnerUUID = device;
    return p;
  }

  // A state file of the working folder.
  std::filesystem::path state_file(const char* name) const { return zarvo::state_file(agent.settings.workdir, name); }

  // A folder below the device folder ("" for the device folder itself, "Trench/Plans").
  std::string folder(const std::string& below) {
    return srv.ensure_folder_path(site, below.empty() ? kDevicePath : kDevicePath + "/" + below);
  }
  std::string add_doc(const std::string& below, const std::string& name, const std::string& bytes,
                      const std::string& timestamp = "", const std::string& creator = "") {
    return srv.add_document(folder(below), name, bytes, timestamp, creator);
  }

  Project project() const { return Project{nullptr, site, "Site A"}; }

  // The device tree listing as the iteration takes it.
  Folders device_tree() {
    auto listing = getFolders(net(), site, agent.settings.baseUrl, hed, "project", "4711", false);
    EXPECT_TRUE(listing.has_value());
    return device_tree_listing(listing.value_or(Folders{}), "4711");
  }

  // One download phase over the current device tree.
  void download_phase() { download_folder_content_async(phase_pass(), device_tree(), local_files); }

  // One whole sync iteration, in a pass of its own.
  PassOutcome iterate() { return run_iteration(agent); }

  // Messages logged since the last call.
  std::vector<std::string> new_lines() {
    std::vector<std::string> all = log.lines();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    return out;
  }

  std::size_t journal_count(const std::string& endpoint) { return srv.journal(endpoint).size(); }

  FakeClock clk;
  std::string site, device;
  std::filesystem::path local;
  std::vector<PathSegments> local_files;

 private:
  std::size_t seen_ = 0;
};

}  // namespace zarvo::test
