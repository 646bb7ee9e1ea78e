// A signed-in PC against a fresh fake service: a working folder that trusts the fake's test
// CA, a data root with its site root, user op1 on the PC with serial 4711. Everything the
// fixture sets in `shared` is put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client/getProject.h"
#include "fake_infrakit.h"
#include "shell/shared.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "sync/active_project.h"
#include "sync/scan.h"
#include "sync/synch.h"

namespace zarvo::test {

// Names directly in `dir`, sorted.
inline std::vector<std::string> entries_of(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class SyncServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string ca = slurp(srv.ca_pem_path());
    shared.workdir = work.path();
    shared.baseUrl = srv.base_url();
    spit(work.path() / "amazon_cert.pem", ca);
    spit(work.path() / "AmazonRootCA1.pem", ca);
    shared.ca_bundle = work.path() / "ca-bundle.pem";
    spit(shared.ca_bundle, ca);
    srv.add_user({"", "op1@example.com", "secret", "", nlohmann::ordered_json::object()});
    api_key = srv.user_by_name("op1@example.com")->api_key;
    hed = {{"Authorization", "Bearer " + api_key}};
    shared.apiKey = api_key;
    shared.hed = hed;
    shared.username_full = "op1@example.com";
    shared.username = "op1";
    shared.sn = "4711";
    shared.data_root = work.path() / "zarvo-pilot-data";
    shared.pathActiveProjectNavi = shared.data_root / "ZARVO-Navi" / "UserConfig.xml";
    shared.pathActiveMaschine = shared.data_root / "ZARVO-Navi" / "UserConfigMachine.xml";
    shared.pathActiveProjectGeo = shared.data_root / "ZARVO-Geo" / "UserConfig.xml";
    std::filesystem::create_directories(site_root());
    synch::allprojectsUser = nlohmann::ordered_json::array();
    synch::toughpadOrdnerUUID.clear();
  }
  void TearDown() override {
    shared.ca_bundle.clear();
    shared.workdir.clear();
    shared.data_root.clear();
    shared.pathActiveProjectNavi.clear();
    shared.pathActiveMaschine.clear();
    shared.pathActiveProjectGeo.clear();
    synch::allprojectsUser = nlohmann::ordered_json::array();
    synch::toughpadOrdnerUUID.clear();
  }

  // A project visible to the user; returns its uuid.
  std::string add_project(const std::string& name) {
    srv.add_project({nullptr, "", name, {}});
    return srv.project_by_name(name)->uuid;
  }

  // The project list as the service gives it to the user.
  void load_projects() { synch::allprojectsUser = getAllProjects(api_key); }

  std::vector<std::string> endpoints() {
    std::vector<std::string> out;
    for (const auto& e : srv.journal()) out.push_back(e.endpoint);
    return out;
  }

  // The query parameter `key` of a journal entry (URL-decoded enough for the names used here).
  static std::string query_value(const fake::JournalEntry& e, const std::string& key) {
    std::string q = "&" + e.query;
    auto at = q.find("&" + key + "=");
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    std::string raw = q.substr(at, q.find('&', at) - at), out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') out += ' ';
      else if (raw[i] == '%' && i + 2 < raw.size()) {
        out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else out += raw[i];
    }
    return out;
  }

  // Messages of the log that begin with `prefix`.
  std::vector<std::string> lines_from(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : log.lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  LogCapture log;  // first: it resets the process-wide state
  fake::Server srv;
  TempDir work;
  std::string api_key;
  http::Headers hed;
};

}  // namespace zarvo::test
