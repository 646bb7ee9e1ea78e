// Disk faults met by a download: the body goes to the disk through a failing file system while
// a loopback server sends it. Whatever fails (a disk full part way through a small or a large
// body, the file that cannot be opened, the rename into place), the target keeps its old bytes,
// no unfinished file stays beside it, the error is the disk's, and the same download succeeds
// whole once the disk behaves again.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/http.h"
#include "support/fault_env.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/loopback_http.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using test::FaultEnv;
using test::slurp;
using test::spit;
using Op = FaultEnv::Op;

// Serves /file/<n>: n bytes of a repeating pattern, with their length.
class BodyServer {
 public:
  BodyServer() {
    server_.Get(R"(/file/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(body(std::stoull(req.matches[1].str())), "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = test::serve_after_bind(server_);
  }
  ~BodyServer() {
    server_.stop();
    thread_.join();
  }
  BodyServer(const BodyServer&) = delete;
  BodyServer& operator=(const BodyServer&) = delete;

  std::string url(std::uint64_t n) const { return "http://127.0.0.1:" + std::to_string(port_) + "/file/" + std::to_string(n); }

  static std::string body(std::uint64_t n) {
    std::string out(n, '\0');
    for (std::uint64_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return out;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct DownloadFault {
  const char* name;
  std::uint64_t size;
  bool resumable;
  std::function<void(FaultEnv&)> arm;
  std::errc expected;
};

TEST(DownloadFaults, TheTargetStaysWholeNothingIsLeftAndTheNextTryGetsItAll) {
  const std::uint64_t small = 100000;
  const std::uint64_t large = 9 * 1048576 + 12345;  // more than eight chunks of the disk writer
  const std::vector<DownloadFault> cases = {
      {"disk full before the first byte", small, false, [](FaultEnv& e) { e.fail_after_bytes(0); }, std::errc::no_space_on_device},
      {"disk full part way", small, false, [](FaultEnv& e) { e.fail_after_bytes(4097); }, std::errc::no_space_on_device},
      {"disk full after 8 MiB of a large body", large, false, [](FaultEnv& e) { e.fail_after_bytes(8 * 1048576 + 1); },
       std::errc::no_space_on_device},
      {"quota reached part way", small, false, [](FaultEnv& e) { e.fail_after_bytes(50000, std::errc::too_many_files_open); },
       std::errc::too_many_files_open},
      {"disk full part way, resumable", large, true, [](FaultEnv& e) { e.fail_after_bytes(3 * 1048576); },
       std::errc::no_space_on_device},
      {"the file cannot be opened", small, false, [](FaultEnv& e) { e.fail(Op::OpenWrite, std::errc::permission_denied); },
       std::errc::permission_denied},
      {"a write error", small, false, [](FaultEnv& e) { e.fail(Op::Append, std::errc::io_error); }, std::errc::io_error},
      {"the close reports a late error", small, false, [](FaultEnv& e) { e.fail(Op::Close, std::errc::io_error); },
       std::errc::io_error},
      {"the rename into place fails", small, false, [](FaultEnv& e) { e.fail(Op::Rename, std::errc::io_error); },
       std::errc::io_error},
  };
  BodyServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path target = dir.path() / "Plan Süd.xml";
    const std::string old_text = "the version the field PC had";
    spit(target, old_text);
    FaultEnv env;
    http::Options o;
    o.plain_http = true;
    o.trust.system_store = true;  // never asked: the server speaks plain HTTP
    o.env = &env;
    http::Client client(o);
    http::Expect expect;
    expect.size = c.size;
    if (c.resumable) expect.resume = http::Resume{dir.path() / ".zarvo-partial-test.tmp", 0, "", nullptr};

    c.arm(env);
    try {
      client.download(http::get(server.url(c.size)), target, expect);
      ADD_FAILURE() << "the download succeeded on a failing disk";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::make_error_code(c.expected)) << e.what();
    }
    EXPECT_EQ(slurp(target), old_text);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"Plan Süd.xml"});

    env.heal();
    const http::Download d = client.download(http::get(server.url(c.size)), target, expect);
    EXPECT_EQ(d.bytes, c.size);
    EXPECT_EQ(slurp(target), BodyServer::body(c.size));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"Plan Süd.xml"});
  }
}

}  // namespace
}  // namespace zarvo
