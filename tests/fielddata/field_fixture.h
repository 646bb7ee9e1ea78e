// A data root with the machine-control software's folders and a fresh fake service that the
// agent trusts and is signed in to, as start-up leaves them: the working folder's CA bundle
// and the phase's certificate files hold the fake's test CA. The fixture's agent holds the
// settings and the session (key, service header, serial 4711) and makes the passes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "client/http.h"
#include "fake_infrakit.h"
#include "fielddata/add_equipment.h"
#include "support/agent.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/user_config.h"
#include "sync/active_project.h"

namespace zarvo::test {

class FieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings& s = agent.settings;
    trust_service(s, work.path(), srv.base_url(), slurp(srv.ca_pem_path()));
    user_uuid = srv.add_user({"", "op1@example.com", "secret", "", nlohmann::ordered_json::object()});
    api_key = srv.user_by_name("op1@example.com")->api_key;
    hed = {{"Authorization", "Bearer " + api_key}};

    data = work.path() / "zarvo-pilot-data";
    s.data_root = data;
    s.pathActiveProjectNavi = data / "ZARVO-Navi" / "UserConfig.xml";
    s.pathActiveMaschine = data / "ZARVO-Navi" / "UserConfigMachine.xml";
    s.pathActiveProjectGeo = data / "ZARVO-Geo" / "UserConfig.xml";
    s.organization_uuid = "0b6f8c1e-2d4a-4f7e-9a51-3c2e8d7f6a10";
    std::filesystem::create_directories(add_equipment::excavator_folder(data));
    std::filesystem::create_directories(add_equipment::rover_folder(data));
    agent.session.apiKey = api_key;
    agent.session.hed = hed;
    agent.session.sn = "4711";
  }

  Settings& settings() { return agent.settings; }
  // The clients' configuration of the settings as they stand.
  http::Config net() const { return agent.net(); }

  static void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    spit(p, text);
  }

  // A project visible to the test user; returns its uuid.
  std::string add_project(const std::string& name) {
    srv.add_project({nullptr, "", name, {}});
    return srv.project_by_name(name)->uuid;
  }

  LogCapture log;  // first: it empties the log channels
  fake::Server srv;
  TempDir work;
  TestAgent agent;
  std::string user_uuid;
  std::string api_key;
  std::map<std::string, std::string> hed;
  std::filesystem::path data;  // the data root
};

}  // namespace zarvo::test
