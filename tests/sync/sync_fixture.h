// A signed-in PC against a fresh fake service: a working folder that trusts the fake's test
// CA, a data root with its site root, user op1 on the PC with serial 4711, all held by the
// fixture's own agent (settings, session, memory and the running pass).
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
#include "support/agent.h"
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
    Settings& s = agent.settings;
    trust_service(s, work.path(), srv.base_url(), slurp(srv.ca_pem_path()));
    srv.add_user({"", "op1@example.com", "secret", "", nlohmann::ordered_json::object()});
    api_key = srv.user_by_name("op1@example.com")->api_key;
    hed = {{"Authorization", "Bearer " + api_key}};
    agent.sign_in("op1@example.com", api_key, "4711");
    agent.session.hed = hed;
    s.data_root = work.path() / "zarvo-pilot-data";
    s.pathActiveProjectNavi = s.data_root / "ZARVO-Navi" / "UserConfig.xml";
    s.pathActiveMaschine = s.data_root / "ZARVO-Navi" / "UserConfigMachine.xml";
    s.pathActiveProjectGeo = s.data_root / "ZARVO-Geo" / "UserConfig.xml";
    std::filesystem::create_directories(site_root());
  }

  // The running pass of the fixture's agent (made from the settings as they stand at its
  // first use), and the next one.
  Pass& pass() { return agent.pass(); }
  Pass& new_pass() { return agent.new_pass(); }
  // The clients' configuration of the fixture's settings.
  http::Config net() const { return agent.net(); }

  std::filesystem::path site_root() const { return zarvo::site_root(agent.settings.data_root); }

  // A project visible to the user; returns its uuid.
  std::string add_project(const std::string& name) {
    srv.add_project({nullptr, "", name, {}});
    return srv.project_by_name(name)->uuid;
  }

  // The project list as the service gives it to the user.
  void load_projects() { agent.memory.allprojectsUser = getAllProjects(net(), agent.settings.baseUrl, api_key); }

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

  LogCapture log;  // first: it empties the log channels
  fake::Server srv;
  TempDir work;
  TestAgent agent;
  std::string api_key;
  http::Headers hed;
};

}  // namespace zarvo::test
