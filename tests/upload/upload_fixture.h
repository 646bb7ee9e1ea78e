// A local file, a cloud folder on the fake service over TLS, and a fake clock: the setting of
// every upload test.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fake_infrakit.h"
#include "client/http.h"
#include "client/upload.h"
#include "platform/fs.h"
#include "settings/settings.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/loopback_http.h"

namespace zarvo::test {

// A fault of the fake service; times -1 hits every matching call.
inline fake::Fault fault(std::string endpoint, fake::Fault::Kind kind, int status = 500, std::string body = "",
                         int times = 1) {
  fake::Fault f;
  f.endpoint = std::move(endpoint);
  f.kind = kind;
  f.status = status;
  if (!body.empty()) f.body = std::move(body);
  f.times = times;
  return f;
}

// The file time of `sec` seconds and `nanos` nanoseconds after 1970 (UTC).
inline std::filesystem::file_time_type file_time_at(std::int64_t sec, std::int64_t nanos = 0) {
  using namespace std::chrono;
  return file_clock::from_sys(sys_time<nanoseconds>{seconds(sec) + nanoseconds(nanos)});
}

inline void set_mtime(const std::filesystem::path& p, std::int64_t sec, std::int64_t nanos = 0) {
  std::filesystem::last_write_time(p, file_time_at(sec, nanos));
}

class UploadFixture : public ::testing::Test {
 protected:
  LogCapture log;
  FakeClock clk;
  TempDir work;
  TempDir data;
  std::unique_ptr<fake::Server> srv;
  std::string apiKey;
  std::string folderUuid;
  Settings settings;
  http::Config net;  // the clients' configuration of `settings`, made by start()

  ~UploadFixture() override { srv.reset(); }

  // Where the uploads go: the fake service, with the fake clock for every pause.
  UploadTarget to() { return UploadTarget{net, settings.baseUrl, clk}; }

  // Starts the fake service and points the agent's settings and trust at it.
  void start(fake::Options options = {}) {
    srv = std::make_unique<fake::Server>(std::move(options));
    const std::filesystem::path ca = srv->ca_pem_path();
    for (const char* name : {"AmazonRootCA1.pem", "amazon_cert.pem", "bundle.pem"})
      copy_file_over(ca, work.path() / name);
    settings.workdir = work.path();
    settings.ca_bundle = work.path() / "bundle.pem";
    settings.ca_bundle_source = work.path() / "bundle.pem";
    settings.baseUrl = srv->base_url();
    settings.clock = &clk;
    net = settings.http(nullptr);

    fake::User user;
    user.username = "op1";
    user.password = "pw";
    user.api_key = "key-op1";
    srv->add_user(user);
    apiKey = user.api_key;
    fake::Project project;
    project.id = 7;
    project.uuid = "p-1";
    project.name = "Site A";
    srv->add_project(project);
    folderUuid = srv->ensure_folder_path("p-1", "/00 ZARVO-PILOT-DATA/op1_8XK2");
  }

  // A file of the project folder, its path segment list and the segments' joined path.
  struct LocalFile {
    std::filesystem::path path;
    std::vector<std::string> val;
  };
  LocalFile local_file(const std::string& name, const std::string& bytes) {
    LocalFile f;
    f.val = {data.path().parent_path().string(), data.path().filename().string(), "current", "Baustelle",
             "Site A", name};
    std::filesystem::path p = data.path() / "current" / "Baustelle" / "Site A";
    std::filesystem::create_directories(p);
    f.path = p / name;
    std::ofstream(f.path, std::ios::binary) << bytes;
    return f;
  }

  std::size_t calls(const std::string& endpoint) const { return srv->journal(endpoint).size(); }

  // Runs `change` on a thread of its own as soon as a call of `endpoint` has arrived: with a
  // delay fault on that call, the change falls while the service holds the call up.
  std::thread change_while_held(std::string endpoint, std::function<void()> change) {
    return std::thread([this, endpoint = std::move(endpoint), change = std::move(change)] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (srv->received(endpoint) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      change();
    });
  }

  // Writes `bytes` with the modification time `mtime` as the file's next version, in one step
  // as an editor saves. On Windows a file that is open (being uploaded) cannot be renamed
  // onto: it is moved aside first, which the upload's reading allows. A failure is returned,
  // never thrown: this runs on a thread of its own.
  static std::error_code replace_file(const std::filesystem::path& path, const std::string& bytes, std::int64_t mtime) {
    namespace fs = std::filesystem;
    const fs::path next = path.parent_path() / (path.filename().string() + ".new");
    std::ofstream(next, std::ios::binary) << bytes;
    std::error_code ec;
    fs::last_write_time(next, file_time_at(mtime), ec);
    if (ec) return ec;
#ifdef _WIN32
    const fs::path old = path.parent_path() / (path.filename().string() + ".old");
    fs::rename(path, old, ec);
    if (!ec) fs::rename(next, path, ec);
    if (!ec) fs::remove(old, ec);
#else
    fs::rename(next, path, ec);
#endif
    return ec;
  }

  // The log lines that start with `prefix` ("ERROR - Upload failed").
  std::vector<std::string> lines_with(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : log.lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  std::size_t count(const std::string& line) {
    std::size_t n = 0;
    for (auto& l : log.lines()) n += l == line;
    return n;
  }

  // The header names of a request, lower-cased.
  static std::set<std::string> header_names(const fake::JournalEntry& e) {
    std::set<std::string> out;
    for (const auto& [k, v] : e.headers) {
      std::string lower;
      for (char c : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.insert(lower);
    }
    return out;
  }
};

}  // namespace zarvo::test
