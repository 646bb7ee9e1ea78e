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

class CloudToPc : public SyncServiceTest {
 protected:
  void SetUp() override {
    SyncServiceTest::SetUp();
    shared.serial_override = "4711";
    shared.is_running = true;
    spit(shared.pathActiveProjectGeo,
               "<UserConfig><Baustelle><Name>Site A</Name><Created>2024-03-01T07:30:00.5</Created></Baustelle>"
               "</UserConfig>");
    std::filesystem::create_directories(add_equipment::excavator_folder());
    std::filesystem::create_directories(add_equipment::rover_folder());
    site = add_project("Site A");
    device = srv.ensure_folder_path(site, kDevicePath);
    local = site_root() / "Site A";
    std::filesystem::create_directories(local);
    shared.project = "Site A";
    synch::toughpadOrdnerUUID = device;
  }
  void TearDown() override {
    shared.serial_override.clear();
    shared.is_running = false;
    shared.project.clear();
    SyncServiceTest::TearDown();
  }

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
    auto listing = getFolders(site, shared.baseUrl, hed, "project", "4711", false);
    EXPECT_TRUE(listing.has_value());
    return device_tree_listing(listing.value_or(Folders{}), "4711");
  }

  // One download phase over the current device tree.
  void download_phase() { download_folder_content_async(shared.baseUrl, hed, device_tree(), "Site A", local_files); }

  // One whole sync iteration.
  void iterate() { syncInfrakit("60"); }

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
