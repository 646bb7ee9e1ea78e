// Whole sync iterations against the fake service that move data both ways: a cloud document
// comes down, local files and a converted DG1 file go up, and as-built points become
// logpoints.
#include <gtest/gtest.h>

#include <set>

#include "download_phase/cloud_fixture.h"
#include "fielddata/add_equipment.h"
#include "fielddata/sbuild.h"
#include "platform/fs.h"
#include "support/fake_clock.h"
#include "sync/dg1landxml.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

const std::string kDevice = "/00 ZARVO-PILOT-DATA/op1_4711";

class BothWays : public test::SyncServiceTest {
 protected:
  void SetUp() override {
    SyncServiceTest::SetUp();
    agent.settings.clock = &clk;
    agent.settings.serial.override_value = "4711";
    // GEO on "Site A" with the rover R10: no excavator, so no position to post.
    spit(agent.settings.pathActiveProjectGeo,
               "<UserConfig><Baustelle><Name>Site A</Name><Created>2024-03-01T07:30:00.5</Created></Baustelle>"
               "<Rover><Name>R10</Name></Rover></UserConfig>");
    fs::create_directories(add_equipment::excavator_folder(agent.settings.data_root));
    fs::create_directories(add_equipment::rover_folder(agent.settings.data_root));

    site = add_project("Site A");
    device = srv.ensure_folder_path(site, kDevice);
    trench = srv.ensure_folder_path(site, kDevice + "/Trench");
    srv.add_document(trench, "plan.xml", "<plan from the office/>", "2024-05-03T08:00:00Z");
    srv.add_equipment(site, {{"uuid", "eq-r10"}, {"name", "R10"}, {"type", "ROVER"}});

    local = site_root() / "Site A";
    spit(local / "notes.txt", "shift notes");
    spit(local / "Models" / "Road.dg1", "DG1 bytes");
    spit(local / "Trench" / "PointsAndLines.xml",
               "<D><Points><PointEntries><item><key><int>3</int></key><value><CL_zarvoPoint><zarvoPoint><X>1.5</X>"
               "<Y>2.5</Y><Z>3.5</Z></zarvoPoint><Attributes><Code>K</Code><DeviceInfo>Rovername: R10 GNSS"
               "</DeviceInfo><LastChangedAt>17</LastChangedAt></Attributes></CL_zarvoPoint></value></item>"
               "</PointEntries></Points><Lines><LineEntries/></Lines></D>");

    const fs::path converter = work.path() / kConverterProgram;
    fs::create_directories(converter.parent_path());
    fs::copy_file(ZARVO_FAKE_CONVERTER, converter);
  }

  std::set<std::string> names_at(const std::string& path) {
    std::set<std::string> out;
    const auto folder = srv.folder_by_path(site, path);
    if (!folder) return out;
    for (const auto& d : srv.documents(folder->uuid)) out.insert(d.name);
    return out;
  }

  std::multiset<std::string> uploaded() {
    std::multiset<std::string> out;
    for (const auto& e : srv.journal("POST /v1/document/async-upload"))
      out.insert(nlohmann::json::parse(e.body)["filename"].get<std::string>());
    return out;
  }

  test::FakeClock clk;
  std::string site, device, trench;
  fs::path local;
};

TEST_F(BothWays, AnIterationDownloadsConvertsAndUploads) {
  run_iteration(agent);

  // Down: the cloud document is on the PC.
  EXPECT_EQ(slurp(local / "Trench" / "plan.xml"), "<plan from the office/>");
  // Converted: the LandXML file lies beside the DG1 file.
  EXPECT_NE(slurp(local / "Models" / "Road.xml").find("<LandXML"), std::string::npos);
  // Up: the files of this iteration's scan, each in its folder; the new local folder Models
  // was created in the cloud first.
  EXPECT_EQ(names_at(kDevice), std::set<std::string>{"notes.txt"});
  EXPECT_EQ(names_at(kDevice + "/Models"), std::set<std::string>{"Road.dg1"});
  EXPECT_EQ(names_at(kDevice + "/Trench"), (std::set<std::string>{"PointsAndLines.xml", "plan.xml"}));
  EXPECT_EQ(uploaded(), (std::multiset<std::string>{"notes.txt", "Road.dg1", "PointsAndLines.xml"}));
  // The as-built point, once, with the rover's equipment.
  const auto points = srv.logpoints();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].field("equipmentUuid"), "eq-r10");
  EXPECT_EQ(points[0].field("type"), "ROVER");
  EXPECT_EQ(points[0].field("folderUuid"), trench);
  EXPECT_EQ(read_last_ids(logpoint_state_file(agent.settings.workdir), trench),
            (std::pair<std::int64_t, std::int64_t>(3, 0)));

  const auto lines = log.lines();
  for (const auto& l : lines) EXPECT_NE(l.rfind("ERROR", 0), 0u) << l;
  EXPECT_EQ(lines_from("INFO - upload done in: ").size(), 1u);
  EXPECT_TRUE(log.contains("INFO - end of sync"));

  // The next iteration uploads only the new LandXML file: the downloaded document and the
  // files sent before are in the cloud, and the point was sent.
  srv.clear_journal();
  run_iteration(agent);
  EXPECT_EQ(uploaded(), std::multiset<std::string>{"Road.xml"});
  EXPECT_EQ(names_at(kDevice + "/Models"), (std::set<std::string>{"Road.dg1", "Road.xml"}));
  EXPECT_EQ(srv.logpoints().size(), 1u);
  EXPECT_TRUE(srv.journal("POST /v1/logpoint").empty());
}

// Folders whose paths run far beyond 260 characters on the PC, one made in the cloud and one on
// the PC: the cloud's document comes down into its folder, the local folders are made in the
// cloud and the local file goes up, and a document deleted in the cloud goes from the PC.
TEST_F(BothWays, FoldersFarBeyond260CharactersSyncBothWays) {
  std::string cloud_path = kDevice, local_rel;
  fs::path down = local, up = local;
  for (char c = 'a'; down.native().size() < 420; ++c) {
    const std::string name = std::string(28, c) + " Achse";
    cloud_path += "/" + name;
    down /= name;
    up /= std::string(28, static_cast<char>(c - 'a' + 'A')) + " Lage";
  }
  const std::string deep = srv.ensure_folder_path(site, cloud_path);
  srv.add_document(deep, "deep.xml", "<deep/>", "2024-05-03T08:00:00Z");
  spit(up / "mine.txt", "mine");
  ASSERT_GT(up.native().size(), 400u);

  for (int i = 0; i < 3; ++i) run_iteration(agent);

  EXPECT_EQ(slurp(down / "deep.xml"), "<deep/>");
  std::string up_cloud = kDevice;
  for (const auto& part : up.lexically_relative(local)) up_cloud += "/" + part.string();
  EXPECT_EQ(names_at(up_cloud), std::set<std::string>{"mine.txt"});
  for (const auto& l : log.lines()) {
    EXPECT_NE(l.rfind("ERROR", 0), 0u) << l;
    EXPECT_EQ(l.find("cannot list folder"), std::string::npos) << l;
  }

  srv.delete_document(srv.documents(deep).at(0).uuid);
  run_iteration(agent);
  std::error_code ec;
  EXPECT_FALSE(fs::exists(down / "deep.xml", ec));
  EXPECT_TRUE(fs::exists(up / "mine.txt", ec));

  // The C runtime's own removal of the temporary folders stops at 260 characters on Windows.
  remove_tree(local, ec);
  remove_tree(agent.settings.workdir / "backup", ec);
}

}  // namespace
}  // namespace zarvo
