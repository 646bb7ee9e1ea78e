// A stand-in for the machine-control software's GNSS text feed: a loopback listener on an
// ephemeral port that answers every connection with fixed bytes, or with nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_socket.h"

namespace zarvo::test {

class FeedServer {
 public:
  enum class Mode {
    SendAndClose,  // write `bytes`, then close
    Silent,        // accept and keep the connection open without sending, until stopped
    Reset,         // accept and break the connection off at once (a reset), sending nothing
  };

  explicit FeedServer(std::string bytes, Mode mode = Mode::SendAndClose)
      : FeedServer(std::vector<std::string>{std::move(bytes)}, 0, mode) {}

  // Writes the pieces one after the other with `pause_ms` between them, as a feed that
  // writes its line in parts does; then closes (or stays silent, with Mode::Silent).
  FeedServer(std::vector<std::string> pieces, int pause_ms, Mode mode = Mode::SendAndClose)
      : pieces_(std::move(pieces)), pause_ms_(pause_ms), mode_(mode) {
    fd_ = net::tcp_socket();
    if (fd_ == net::kNoSocket) throw std::runtime_error("feed server: socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("feed server: bind");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FeedServer() {
    stop_ = true;
    thread_.join();
    net::close_socket(fd_);
  }
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_; }
  // Bytes the client sent (the agent must send nothing).
  std::size_t received() const { return received_; }

 private:
  void serve() {
    while (!stop_) {
      net::pollfd_t p{fd_, POLLIN, 0};
      if (net::poll_sockets(&p, 1, 10) <= 0) continue;
      net::socket_t c = ::accept(fd_, nullptr, nullptr);
      if (c == net::kNoSocket) continue;
      ++connections_;
      if (mode_ == Mode::Reset) {
        net::reset_socket(c);
        continue;
      }
      for (std::size_t i = 0; i < pieces_.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms_));
        if (!pieces_[i].empty()) (void)net::send_bytes(c, pieces_[i].data(), pieces_[i].size());
      }
      // Until the peer closes (or the test ends), count what it sends.
      for (;;) {
        net::pollfd_t q{c, POLLIN, 0};
        if (stop_) break;
        if (net::poll_sockets(&q, 1, 10) <= 0) {
          if (mode_ == Mode::SendAndClose) break;
          continue;
        }
        char buf[256];
        const long n = net::receive_bytes(c, buf, sizeof buf);
        if (n <= 0) break;
        received_ += static_cast<std::size_t>(n);
      }
      net::close_socket(c);
    }
  }

  std::vector<std::string> pieces_;
  int pause_ms_ = 0;
  Mode mode_;
  net::socket_t fd_ = net::kNoSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<std::size_t> received_{0};
  std::thread thread_;
};

// A loopback port on which nothing listens (bound once, then released).
inline int closed_port() {
  net::socket_t fd = net::tcp_socket();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  net::close_socket(fd);
  return ntohs(a.sin_port);
}

}  // namespace zarvo::test
