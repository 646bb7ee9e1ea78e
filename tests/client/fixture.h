// A working folder that trusts a fresh fake service, as start-up leaves it: the agent's CA
// bundle and the phase's certificate files hold the fake's test CA, shared points at it.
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
#include "shell/shared.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace zarvo::test {

// File names in `dir`, to show that no temporary file is left behind.
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A page of the PC's own network, plain HTTP on loopback: an address the cloud must never
// make the agent fetch. Counts the requests it got.
class PageServer {
 public:
  PageServer() {
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.set_content(page, "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/router/admin"; }
  int hits() const { return hits_; }

  std::string page = "<html>router admin</html>";

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> hits_{0};
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string ca = slurp(srv.ca_pem_path());
    shared.workdir = work.path();
    shared.baseUrl = srv.base_url();
    spit(work.path() / "amazon_cert.pem", ca);
    spit(work.path() / "AmazonRootCA1.pem", ca);
    shared.ca_bundle = work.path() / "ca-bundle.pem";
    spit(shared.ca_bundle, ca);
    user_uuid = srv.add_user({"", "op1@example.com", "secret", "", nlohmann::ordered_json::object()});
    api_key = srv.user_by_name("op1@example.com")->api_key;
    hed = {{"Authorization", "Bearer " + api_key}};
  }
  void TearDown() override {
    shared.ca_bundle.clear();
    shared.workdir.clear();
  }

  LogCapture log;  // first: it resets the process-wide state
  fake::Server srv;
  TempDir work;
  std::string user_uuid;
  std::string api_key;
  std::map<std::string, std::string> hed;
};

}  // namespace zarvo::test
