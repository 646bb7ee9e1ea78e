// Small plain-HTTP servers on loopback for tests, on cpp-httplib.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace zarvo::test {

// Runs the bound `server` on a thread of its own and returns once it accepts connections. A
// stop() that comes before the server runs is lost and leaves the thread listening for ever, so
// a test that ends quickly (the agent refused the address without asking it) would hang in the
// join of its destructor.
inline std::thread serve_after_bind(httplib::Server& server) {
  std::thread thread([&server] { server.listen_after_bind(); });
  for (int i = 0; i < 10000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!server.is_running()) {
    server.stop();
    thread.detach();
    throw std::runtime_error("test server did not start");
  }
  return thread;
}

// A page of the PC's own network, plain HTTP on loopback: an address the cloud must never
// make the agent fetch or send to. Counts the requests it got (GET and PUT).
class PageServer {
 public:
  PageServer() {
    auto count = [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      if (req.method == "GET")
        res.set_content("<html>router admin</html>", "text/html");
      else
        res.set_content("", "text/plain");
    };
    server_.Get(".*", count);
    server_.Put(".*", count);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = serve_after_bind(server_);
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/router/admin"; }
  int hits() const { return hits_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> hits_{0};
};

}  // namespace zarvo::test
