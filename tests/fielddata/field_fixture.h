// A data root with the machine-control software's folders and a fresh fake service that the
// agent trusts and is signed in to.
#pragma once

#include <filesystem>
#include <string>

#include "client/fixture.h"
#include "fielddata/add_equipment.h"
#include "shell/shared.h"
#include "sync/active_project.h"

namespace zarvo::test {

class FieldTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    data = work.path() / "zarvo-pilot-data";
    shared.data_root = data;
    shared.pathActiveProjectNavi = data / "ZARVO-Navi" / "UserConfig.xml";
    shared.pathActiveMaschine = data / "ZARVO-Navi" / "UserConfigMachine.xml";
    shared.pathActiveProjectGeo = data / "ZARVO-Geo" / "UserConfig.xml";
    std::filesystem::create_directories(add_equipment::excavator_folder());
    std::filesystem::create_directories(add_equipment::rover_folder());
    shared.apiKey = api_key;
    shared.hed = hed;
    shared.sn = "4711";
    shared.organization_uuid = "0b6f8c1e-2d4a-4f7e-9a51-3c2e8d7f6a10";
    synch::toughpadOrdnerUUID.clear();
  }
  void TearDown() override {
    shared.data_root.clear();
    shared.pathActiveProjectNavi.clear();
    shared.pathActiveMaschine.clear();
    shared.pathActiveProjectGeo.clear();
    shared.organization_uuid.clear();
    synch::toughpadOrdnerUUID.clear();
    ServiceTest::TearDown();
  }

  static void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    spit(p, text);
  }

  // A project visible to the test user; returns its uuid.
  std::string add_project(const std::string& name) {
    srv.add_project({nullptr, "", name, {}});
    return srv.project_by_name(name)->uuid;
  }

  std::filesystem::path data;
};

// A UserConfig.xml with one construction site.
inline std::string user_config(const std::string& name, const std::string& created) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<UserConfig>\n  <Baustelle>\n    <Name>" + name +
         "</Name>\n    <Created>" + created + "</Created>\n  </Baustelle>\n</UserConfig>\n";
}

}  // namespace zarvo::test
