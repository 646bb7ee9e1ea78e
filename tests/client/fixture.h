// A working folder that trusts a fresh fake service, as start-up leaves it: the agent's CA
// bundle and the phase's certificate files hold the fake's test CA, and the settings and the
// clients' configuration point at it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "fake_infrakit.h"
#include "client/http.h"
#include "settings/settings.h"
#include "support/agent.h"
#include "support/files.h"
#include "support/loopback_http.h"
#include "support/log_capture.h"

namespace zarvo::test {

// File names in `dir`, to show that no temporary file is left behind.
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trust_service(settings, work.path(), srv.base_url(), slurp(srv.ca_pem_path()));
    net = settings.http(nullptr);
    user_uuid = srv.add_user({"", "op1@example.com", "secret", "", nlohmann::ordered_json::object()});
    api_key = srv.user_by_name("op1@example.com")->api_key;
    hed = {{"Authorization", "Bearer " + api_key}};
  }

  LogCapture log;  // first: it empties the log channels
  fake::Server srv;
  TempDir work;
  Settings settings;
  http::Config net;  // the clients' configuration of `settings`
  std::string user_uuid;
  std::string api_key;
  std::map<std::string, std::string> hed;
};

}  // namespace zarvo::test
