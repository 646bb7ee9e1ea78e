// The reachability probe at start-up: any answer counts as reached, a silent service times
// out without holding start-up for good, and the probe trusts the agent's complete bundle.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent_process.h"

#ifdef ZARVO_HAVE_FAKE_INFRAKIT
#include "fake_infrakit.h"
#endif

namespace zarvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A one-connection-at-a-time HTTP/1.1 server on loopback that records each request's head
// and answers with `status`, or never answers when `status` is 0.
class TinyServer {
 public:
  // The port in the zeroed address is 0, so the system picks a free one and getsockname reads it
  // back into `a`. The socket listens before the constructor returns, so an agent started right
  // after can connect even if the thread has not reached accept yet.
  explicit TinyServer(int status) : status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "cannot listen on loopback";
    port_ = ntohs(a.sin_port);
    // Started last, when the socket and `port_` are ready and all members that serve() uses have
    // been constructed.
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyServer() {
    // The flag is set before shutdown, which on Linux wakes a blocked accept with an error, so
    // serve() returns and join can finish. The held connections are closed after the join, when no
    // other thread touches `held_`.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/kuura"; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // The head may arrive in several pieces. Searching all of `head` each time also finds an end
      // mark split between two reads. If the peer closes early, whatever has arrived is still
      // recorded.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        // The request is recorded before the answer is sent, so a test that has seen the agent log
        // the answer is sure to find it in requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      if (status_ != 0) {
        // The zero length and "Connection: close" tell the client that the answer is complete
        // without a body.
        std::string answer = "HTTP/1.1 " + std::to_string(status_) +
                             " Whatever\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        // With MSG_NOSIGNAL a client that has already gone away gives an error here instead of a
        // SIGPIPE that would end the test program.
        ssize_t sent = ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        (void)sent;
        ::close(c);
      } else {
        held_.push_back(c);  // silent: keep the connection open, never answer
      }
    }
  }

  int status_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
};

// The parameter is unsigned char because std::tolower is undefined for negative values other than
// EOF, and the bytes of the "→" in the probe's log lines are negative where char is signed.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return s;
}

TEST(Probe, AnyAnswerIsReachedWithTheStatusRightAfterOk) {
  // Each status gets a server, folder and agent of its own. The agent is declared last, so it is
  // killed before its server stops.
  for (int status : {404, 500, 200}) {
    SCOPED_TRACE(status);
    TinyServer server(status);
    Workdir wd;
    wd.env["ZARVO_BASE_URL"] = server.base_url();
    AgentProcess agent(wd);
    const std::string expected = "127.0.0.1 → OK" + std::to_string(status);
    EXPECT_TRUE(eventually([&] { return has_line(wd.log_lines(), "INFO", expected); })) << wd.log_text();

    // One GET of baseUrl + "/v1", without the service header.
    auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_TRUE(reqs[0].starts_with("GET /kuura/v1 HTTP/1.1\r\n")) << reqs[0];
    // Header names are case-insensitive in HTTP, so the request is lowered before the search.
    EXPECT_EQ(lower(reqs[0]).find("authorization:"), std::string::npos) << reqs[0];
  }
}

TEST(Probe, SilentServiceTimesOutAndStartUpGoesOn) {
  TinyServer server(0);
  Workdir wd;
  wd.env["ZARVO_BASE_URL"] = server.base_url();
  AgentProcess agent(wd);
  // The wait is longer than the default 20 seconds, as the probe must first run into its own
  // timeout. The log is then read just once, so the probe's error has to be there by the time this
  // line appears.
  ASSERT_TRUE(eventually([&] { return has_line(wd.log_lines(), "INFO", "Infrakit App: [1.1.0.18.6]"); }, 30s))
      << wd.log_text();
  bool error_line = false;
  for (const auto& l : wd.log_lines())
    error_line |= l.level == "ERROR" && l.message.starts_with("127.0.0.1 → Error:") &&
                  lower(l.message).find("timed out") != std::string::npos;
  EXPECT_TRUE(error_line) << wd.log_text();
  EXPECT_TRUE(agent.running());
}

#ifdef ZARVO_HAVE_FAKE_INFRAKIT
// The service's certificate chains to the CA of "amazon_cert.pem" only: the probe is reached
// because that certificate is already part of the bundle when the probe runs.
TEST(Probe, TlsServiceTrustedThroughTheExtraCertificate) {
  fake::Server srv;
  Workdir wd;
  wd.env["ZARVO_BASE_URL"] = srv.base_url();
  // The certificate must be in the folder before the agent starts, because the bundle is put
  // together during start-up.
  fs::copy_file(srv.ca_pem_path(), wd.path() / "amazon_cert.pem");
  AgentProcess agent(wd);
  ASSERT_TRUE(eventually([&] { return has_line(wd.log_lines(), "INFO", "Infrakit App: [1.1.0.18.6]"); }))
      << wd.log_text();
  bool reached = false;
  for (const auto& l : wd.log_lines()) {
    if (l.level == "INFO" && l.message.starts_with("127.0.0.1 → OK")) {
      std::string code = l.message.substr(std::string("127.0.0.1 → OK").size());
      // What follows "OK" must be exactly three digits, so "OK200" and "OK404" both count: the
      // test is about the TLS connection, not the status.
      reached = code.size() == 3 && std::all_of(code.begin(), code.end(), ::isdigit);
    }
  }
  EXPECT_TRUE(reached) << wd.log_text();
}

// The counterpart of the test above: same kind of server, but no "amazon_cert.pem" in the folder.
// Start-up must still get as far as the version line, with the probe's failure logged as an ERROR.
TEST(Probe, TlsServiceWithoutItsCertificateIsAnError) {
  fake::Server srv;
  Workdir wd;
  wd.env["ZARVO_BASE_URL"] = srv.base_url();
  AgentProcess agent(wd);
  ASSERT_TRUE(eventually([&] { return has_line(wd.log_lines(), "INFO", "Infrakit App: [1.1.0.18.6]"); }))
      << wd.log_text();
  bool error_line = false;
  for (const auto& l : wd.log_lines())
    error_line |= l.level == "ERROR" && l.message.starts_with("127.0.0.1 → Error:");
  EXPECT_TRUE(error_line) << wd.log_text();
}
#endif

}  // namespace
}  // namespace zarvo::e2e
