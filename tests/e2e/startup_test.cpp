// Start-up of the built agent: the start-up lines in the day's log file, the single-instance
// guard, the trust set-up and CA bundle, and the ways start-up stops early.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "support/files.h"

namespace zarvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::slurp;

// A loopback port that refuses connections: bound, never listening, held for the test.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "cannot reserve a loopback port";
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/kuura"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The last line of start-up (step 13) is the root certificate check.
bool startup_done(const Workdir& wd) {
  for (const auto& l : wd.log_lines())
    if (l.message.starts_with("AmazonRootCA1 SSL certificate") || l.message.starts_with("MISSING AmazonRootCA1"))
      return true;
  return false;
}

// Index of the first line from `from` on that matches, or -1.
int find_from(const std::vector<LogLine>& lines, int from, const std::string& level, const std::string& prefix) {
  for (int i = from; i < static_cast<int>(lines.size()); ++i)
    if (lines[i].level == level && lines[i].message.starts_with(prefix)) return i;
  return -1;
}

TEST(Startup, FirstInstanceLogsStartupLinesAndSecondInstanceLeavesItRunning) {
  ClosedPort port;
  Workdir wd;
  wd.env["ZARVO_BASE_URL"] = port.base_url();
  fs::copy_file(fixture("extra.pem"), wd.path() / "amazon_cert.pem");

  AgentProcess first(wd);
  ASSERT_TRUE(eventually([&] { return startup_done(wd); })) << wd.log_text() << first.out() << first.err();

  // The start-up lines in their order (the driver may write its own lines in between).
  const auto lines = wd.log_lines();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"INFO", "system-ca-file OK"},
      {"INFO", (wd.path() / "ca_bundle.pem").string()},
      {"ERROR", "127.0.0.1 → Error:"},
      {"INFO", "Infrakit App: [1.1.0.18.6]"},
      {"INFO", "Amazon certificate was saved to local storage."},
      {"INFO", "AmazonRootCA1 SSL certificate loaded successfully."},
  };
  int at = 0;
  for (const auto& [level, prefix] : expected) {
    int i = find_from(lines, at, level, prefix);
    ASSERT_GE(i, 0) << "missing, or out of order: " << level << " - " << prefix << "\n" << wd.log_text();
    at = i + 1;
  }

  // The three threads of the agent's own run beside the main thread (names cut to 15 bytes).
  std::set<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(first.pid()) + "/task")) {
    std::string comm = slurp(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names.insert(comm);
  }
  for (const char* name : {"notification", "iconThread", "Start/Stop thre"})
    EXPECT_TRUE(names.count(name)) << name;

  AgentProcess second(wd);
  auto status = second.wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << "the second instance did not stop";
  EXPECT_EQ(*status, 0);
  EXPECT_NE(second.out().find("Infrakit already running..."), std::string::npos) << second.out();
  EXPECT_TRUE(first.running());

  // The second instance stopped before any of its own start-up work: one version line only.
  std::this_thread::sleep_for(300ms);
  int versions = 0;
  for (const auto& l : wd.log_lines()) versions += l.message == "Infrakit App: [1.1.0.18.6]";
  EXPECT_EQ(versions, 1);
  EXPECT_TRUE(first.running());
}

TEST(Startup, LockIsReleasedWhenTheHolderIsKilled) {
  ClosedPort port;
  Workdir wd;
  wd.env["ZARVO_BASE_URL"] = port.base_url();
  {
    AgentProcess first(wd);
    ASSERT_TRUE(eventually([&] { return startup_done(wd); }));
  }  // killed
  fs::remove_all(wd.path() / "logs");
  AgentProcess again(wd);
  EXPECT_TRUE(eventually([&] { return startup_done(wd); })) << again.out() << again.err();
  EXPECT_TRUE(again.running());
}

// --- Trust set-up and the CA bundle -------------------------------------------------------

struct TrustCase {
  std::string name;
  std::function<void(Workdir&)> setup;
  std::vector<std::pair<std::string, std::string>> lines;  // level, exact message; "{wd}" is the working folder
  std::vector<std::string> bundle;                         // fixture names and literal parts
};
// The case by its name in test listings (not as a dump of its bytes).
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class TrustTest : public ::testing::TestWithParam<TrustCase> {};

std::string bundle_of(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& p : parts) text += p.ends_with(".pem") ? slurp(fixture(p)) : p;
  return text;
}

TEST_P(TrustTest, StatusLinesAndBundle) {
  const TrustCase& c = GetParam();
  ClosedPort port;
  Workdir wd;
  wd.env["ZARVO_BASE_URL"] = port.base_url();
  fs::copy_file(fixture("extra.pem"), wd.path() / "amazon_cert.pem");
  c.setup(wd);

  AgentProcess agent(wd);
  ASSERT_TRUE(eventually([&] { return startup_done(wd); })) << wd.log_text() << agent.err();
  const auto lines = wd.log_lines();
  for (auto [level, message] : c.lines) {
    if (auto at = message.find("{wd}"); at != std::string::npos) message.replace(at, 4, wd.path().string());
    EXPECT_TRUE(has_line(lines, level, message)) << level << " - " << message << "\n" << wd.log_text();
  }
  EXPECT_EQ(slurp(wd.path() / "ca_bundle.pem"), bundle_of(c.bundle));
  EXPECT_FALSE(fs::exists(wd.path() / "ca_bundle.pem.tmp"));
}

void hashed_dir(Workdir& wd) {
  auto dir = wd.path() / "certs";
  fs::create_directories(dir);
  fs::copy_file(fixture("system.pem"), dir / "system.pem");
  fs::create_symlink("system.pem", dir / "1a2b3c4d.0");
  fs::create_symlink("system.pem", dir / "1a2b3c4d.1");   // a second link to the same file
  fs::copy_file(fixture("extra.pem"), dir / "extra.pem");  // not linked by hash: not in the store
  wd.env["SSL_CERT_DIR"] = dir.string();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustTest,
    ::testing::Values(
        TrustCase{"SystemFile", [](Workdir&) {},
                  {{"INFO", "system-ca-file OK"}, {"INFO", "Amazon certificate was saved to local storage."}},
                  {"base.pem", "system.pem", "\n\n", "extra.pem"}},
        TrustCase{"SystemFileIsTheBase",
                  [](Workdir& wd) { wd.env["ZARVO_CA_BUNDLE"] = fixture("system.pem").string(); },
                  {{"INFO", "system-ca-file OK"}},
                  {"system.pem", "\n\n", "extra.pem"}},
        TrustCase{"HashedDirectory",
                  [](Workdir& wd) {
                    wd.env["SSL_CERT_FILE"] = (wd.path() / "missing.pem").string();
                    hashed_dir(wd);
                  },
                  {{"INFO", "system-ca-dir OK"}},
                  {"base.pem", "system.pem", "\n\n", "extra.pem"}},
        TrustCase{"NeitherAndNoCertificateFiles",
                  [](Workdir& wd) {
                    wd.env["SSL_CERT_FILE"] = (wd.path() / "missing.pem").string();
                    fs::remove(wd.path() / "amazon_cert.pem");
                    fs::remove(wd.path() / "AmazonRootCA1.pem");
                  },
                  {{"WARNING", "No SSL fix found, only the CA bundle file is used."},
                   {"INFO", "Only the CA bundle file is used."},
                   {"INFO", "No amazon_cert.pem in the working folder: no extra certificate is added (it is optional)."},
                   {"WARNING", "MISSING AmazonRootCA1.pem - download from: https://www.amazontrust.com/repository/"}},
                  {"base.pem"}},
        TrustCase{"UnreadableExtraCertificateLeavesTheRestWhole",
                  [](Workdir& wd) {
                    fs::remove(wd.path() / "amazon_cert.pem");
                    fs::create_directory(wd.path() / "amazon_cert.pem");
                  },
                  {{"ERROR", "Can't write to storage': cannot read {wd}/amazon_cert.pem: is a folder. Check the writing rights."}},
                  {"base.pem", "system.pem"}}),
    [](const auto& info) { return info.param.name; });

// --- Start-up that stops early ------------------------------------------------------------

struct StopCase {
  std::string name;
  std::function<void(Workdir&)> setup;
  int status;
  std::vector<std::string> out;  // substrings of standard output
  std::string err;               // substring of standard error ("" for none expected)
  std::vector<std::pair<std::string, std::string>> log;  // the whole log file
};
// The case by its name in test listings (not as a dump of its bytes).
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopTest, StopsBeforeAnyThreadStarts) {
  const StopCase& c = GetParam();
  ClosedPort port;
  Workdir wd;
  wd.env["ZARVO_BASE_URL"] = port.base_url();
  c.setup(wd);
  AgentProcess agent(wd);
  auto status = agent.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, c.status);
  for (const auto& s : c.out) EXPECT_NE(agent.out().find(s), std::string::npos) << s << "\n" << agent.out();
  if (!c.err.empty()) {
    EXPECT_NE(agent.err().find(c.err), std::string::npos) << agent.err();
  }

  // No thread ran: no driver line, no toast, no trust set-up.
  std::vector<std::pair<std::string, std::string>> log;
  for (const auto& l : wd.log_lines()) log.emplace_back(l.level, l.message);
  EXPECT_EQ(log, c.log);
  EXPECT_FALSE(fs::exists(wd.path() / "ca_bundle.pem"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopTest,
    ::testing::Values(
        StopCase{"NoLogo", [](Workdir& wd) { fs::remove(wd.path() / "logo.png"); }, 1,
                 {"Favicon ZARVO was not found or not supported in this format", "Error loading icon: "}, "",
                 {{"WARNING", "Error loading icon!"}}},
        StopCase{"LogoNotAnImage",
                 [](Workdir& wd) { std::ofstream(wd.path() / "logo.png") << "not a picture"; }, 1,
                 {"Favicon ZARVO was not found or not supported in this format", "Error loading icon: "}, "",
                 {{"WARNING", "Error loading icon!"}}},
        StopCase{"LogFolderUnusable", [](Workdir& wd) { std::ofstream(wd.path() / "logs") << "a file"; }, 1, {},
                 "Cannot start: cannot create the log folder", {}},
        StopCase{"LockFileUnusable",
                 [](Workdir& wd) { wd.env["ZARVO_LOCK_FILE"] = (wd.path() / "logo.png" / "lock").string(); }, 1,
                 {}, "Cannot take the single-instance lock: cannot open", {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zarvo::e2e
