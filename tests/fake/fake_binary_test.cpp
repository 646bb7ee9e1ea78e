// The fake-infrakit binary and its control API, as the demo and benchmark scripts use them.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#ifdef _WIN32
#include <memory>

#include "platform/process.h"
#else
#include <spawn.h>
#include <sys/wait.h>

// POSIX provides environ but leaves its declaration to the program. start() hands it to
// posix_spawn, so the child runs with the test's own environment.
extern char** environ;
#endif

#include "curl_client.h"

namespace zarvo::fake {
namespace {

namespace fs = std::filesystem;
using test::Curl;
using test::Reply;
using json = nlohmann::json;

// Gives each test a directory of its own and one child process. Call start() once per test: a
// second call would find the first one's url file and return without waiting for the new process.
class FakeBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("fake-binary-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
  }
  void TearDown() override {
#ifdef _WIN32
    child.reset();  // kills a child that still runs
#else
    // A pid of -1 means there is no child to end, and kill(-1, ...) would signal every process
    // this user may signal. waitpid reaps the child, so it is gone before its directory is
    // removed.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
#endif
    fs::remove_all(dir);
  }

  // Starts the binary and waits for the address it writes.
  std::string start(std::vector<std::string> args) {
    std::string exe = std::string(ZARVO_BINARY_DIR) + "/fake-infrakit";
    fs::path url_file = dir / "url";
    args.insert(args.begin(), exe);
    args.push_back("--url-file");
    args.push_back(url_file.string());
    args.push_back("--quiet");
#ifdef _WIN32
    child = std::make_unique<ChildProcess>(exe, args, dir);
#else
    // posix_spawn wants a null-terminated array of mutable pointers. They point into the strings
    // of args, so args must not change from here until the call returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
#endif
    // Waits at most 500 x 10 ms = 5 s. If the file never appears, getline reads nothing and the
    // empty string returned fails the caller's check of the address.
    for (int i = 0; i < 500 && !fs::exists(url_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(url_file);
    std::string url;
    std::getline(in, url);
    return url;
  }
#ifndef _WIN32
  // Returns the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS. Blocks until
  // the child has ended.
  int stop() {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child is reaped and its number may be given to another process, so TearDown() must not
    // signal it.
    pid = -1;
    return status;
  }
#endif

  fs::path dir;
#ifdef _WIN32
  std::unique_ptr<ChildProcess> child;
#else
  pid_t pid = -1;
#endif
};

TEST_F(FakeBinary, ServesTheSeedAndTakesChangesThroughTheControlApi) {
  std::string seed = std::string(ZARVO_SOURCE_DIR) + "/tools/fake_infrakit/examples/site.json";
  // Port 0 lets the system pick a free port; the real one comes back in the url file.
  std::string base = start({"--port", "0", "--seed", seed, "--tls-dir", (dir / "tls").string()});
  ASSERT_EQ(base.rfind("https://127.0.0.1:", 0), 0u) << base;
  std::string root = base.substr(0, base.size() - std::string("/kuura").size());
  Curl http((dir / "tls" / "ca.pem").string());

  // The body is form-encoded, so the @ of the user name is written %40.
  json login = http.post(base + "/apilogin.json", {}, "username=op1%40example.com&password=change-me").json();
  ASSERT_EQ(login["login"], true);
  std::vector<std::string> auth = {"Authorization: Bearer " + login["apiKey"].get<std::string>()};

  // A document added as in the web app shows in its folder's listing.
  json added = http.post(root + "/_control/documents", {"Content-Type: application/json"},
                         json{{"project", "Site A"}, {"folderPath", "/00 ZARVO-PILOT-DATA/op1_DEMO0001/New"},
                              {"name", "fresh.txt"}, {"content", "12345"}}.dump()).json();
  ASSERT_TRUE(added.contains("uuid")) << added.dump();
  EXPECT_EQ(added["folderPath"], "/00 ZARVO-PILOT-DATA/op1_DEMO0001/New");
  json model = http.get(root + "/_control/model").json();
  std::string new_folder;
  for (auto& f : model["projects"][0]["folders"])
    if (f["name"] == "New") new_folder = f["uuid"];
  ASSERT_FALSE(new_folder.empty());
  json listing = http.get(base + "/v1/folder/" + new_folder + "/documents", auth).json();
  ASSERT_EQ(listing["documents"].size(), 1u);
  EXPECT_EQ(listing["documents"][0]["filesize"], 5);

  // Changed, then deleted.
  std::string doc = added["uuid"];
  const std::string change = R"({"content": "1234567", "timestamp": "2030-01-01T00:00:00Z"})";
  EXPECT_EQ(http.request("PATCH", root + "/_control/documents/" + doc, {}, &change).status, 200);
  listing = http.get(base + "/v1/folder/" + new_folder + "/documents", auth).json();
  EXPECT_EQ(listing["documents"][0]["filesize"], 7);
  EXPECT_EQ(listing["documents"][0]["timestamp"], "2030-01-01T00:00:00Z");
  EXPECT_EQ(http.request("DELETE", root + "/_control/documents/" + doc).status, 200);
  EXPECT_TRUE(http.get(base + "/v1/folder/" + new_folder + "/documents", auth).json()["documents"].empty());

  // A fault set through the control API, and the journal that shows it.
  ASSERT_EQ(http.post(root + "/_control/faults", {},
                      R"({"endpoint": "GET /v1/projects", "kind": "status", "status": 500, "body": {"x": 1}})")
                .status,
            200);
  EXPECT_EQ(http.get(base + "/v1/projects", auth).status, 500);
  // The endpoint name holds a space and slashes, so it is escaped for the query. This test calls
  // GET /v1/projects once, hence one entry.
  json journal = http.get(root + "/_control/journal?endpoint=" + http.escape("GET /v1/projects")).json();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["status"], 500);
  EXPECT_EQ(journal[0]["path"], "/kuura/v1/projects");

  // Bad control input is refused with a reason and changes nothing.
  Reply bad = http.post(root + "/_control/seed", {}, R"({"projects": [{"name": ""}]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.json().contains("error"));
  EXPECT_EQ(http.get(root + "/_control/model").json()["projects"].size(), model["projects"].size());

#ifndef _WIN32
  // SIGTERM ends the service in order (Windows has no signal to send it from here).
  int status = stop();
  // Tells a normal exit from death by the signal itself; the exit code means something only in the
  // first case.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST_F(FakeBinary, RefusesABrokenSeedWithAMessage) {
  fs::path seed = dir / "bad.json";
  std::ofstream(seed) << R"({"users": [{"username": 5}]})";
  std::string exe = std::string(ZARVO_BINARY_DIR) + "/fake-infrakit";
  std::string cmd = exe + " --http --port 0 --seed " + seed.string() + " 2>" + (dir / "err").string();
  // Blocks until the program ends, so the refusal must make it exit by itself. The shell sends
  // standard error to the file read below.
  int status = std::system(cmd.c_str());
#ifdef _WIN32
  EXPECT_EQ(status, 1);  // the program's own exit code
#else
  EXPECT_EQ(WEXITSTATUS(status), 1);
#endif
  std::ifstream in(dir / "err");
  // The extra parentheses keep this from being parsed as a function declaration; the empty braces
  // make the end iterator.
  std::string err((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(err.find("\"username\" must be a string"), std::string::npos) << err;
}

}  // namespace
}  // namespace zarvo::fake
