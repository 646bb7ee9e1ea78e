// The one-shot TCP read of the GNSS feed, against a listener on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/tcp.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using socket_t = SOCKET;
constexpr socket_t kNoSocket = INVALID_SOCKET;
void close_socket(socket_t s) { ::closesocket(s); }
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using socket_t = int;
constexpr socket_t kNoSocket = -1;
void close_socket(socket_t s) { ::close(s); }
#endif

namespace zarvo {
namespace {

// Listens on 127.0.0.1 at a free port; for each connection sends `reply` (nothing when it is
// empty), then waits `hold` before closing.
class Listener {
 public:
  // The socket is already listening when the thread starts, so a client can connect as soon as the
  // constructor returns, even if accept() has not run yet; the connection waits in the backlog.
  Listener(std::string reply, std::chrono::milliseconds hold) : reply_(std::move(reply)), hold_(hold) {
#ifdef _WIN32
    // Winsock must be started before the first socket call; the destructor's WSACleanup pairs with
    // it.
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
#endif
    s_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname() below reads back which one, in
    // network byte order.
    a.sin_port = 0;
    ::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s_, 4);
    socklen_t len = sizeof a;
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Accepts one connection and then ends, so a test needs a new Listener for each call it makes.
    thread_ = std::thread([this] {
      socket_t c = ::accept(s_, nullptr, nullptr);
      // The destructor ends a wait that no client answered, as in closed_port(); accept() then
      // fails and there is nothing to serve.
      if (c == kNoSocket) return;
      if (!reply_.empty()) ::send(c, reply_.data(), static_cast<int>(reply_.size()), 0);
      // Waits in steps of 10 ms so that the destructor can cut a long hold short through stop_. A
      // hold of 0 skips the loop and closes at once.
      const auto end = std::chrono::steady_clock::now() + hold_;
      while (!stop_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      close_socket(c);
    });
  }
  ~Listener() {
    stop_ = true;
#ifndef _WIN32
    // On Linux a close() does not wake a thread blocked in accept(); a shutdown does.
    ::shutdown(s_, SHUT_RDWR);
#endif
    close_socket(s_);
    // The thread uses the members and the sockets, so it must have ended before they go away and
    // before Winsock is shut down.
    if (thread_.joinable()) thread_.join();
#ifdef _WIN32
    ::WSACleanup();
#endif
  }
  int port() const { return port_; }

 private:
  std::string reply_;
  std::chrono::milliseconds hold_;
  socket_t s_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A port that nobody listens on: one that was just closed.
int closed_port() {
  Listener l("", std::chrono::milliseconds(0));
  // The port number is copied out before the destructor of `l` closes the socket.
  return l.port();
}

TEST(TcpReceiveOnceTest, WhatTheFirstReadDelivers) {
  struct Case {
    std::string reply;
    std::size_t max_bytes;
    std::string want;
  } cases[] = {
      {"$GPGGA,123519,4807.038,N,01131.000,E*47\r\n", 4096, "$GPGGA,123519,4807.038,N,01131.000,E*47\r\n"},
      {"0123456789", 4, "0123"},
      {"", 4096, ""},  // the peer closes without sending
  };
  for (const auto& c : cases) {
    // With no reply the peer closes at once, so the read meets the end of the stream. Otherwise
    // the connection stays open up to 2 s after the data.
    Listener l(c.reply, std::chrono::milliseconds(c.reply.empty() ? 0 : 2000));
    EXPECT_EQ(tcp::receive_once("127.0.0.1", l.port(), c.max_bytes, 10), c.want) << c.reply;
  }
}

TEST(TcpReceiveOnceTest, FailuresNameTheAddressAndWhatFailed) {
  struct Case {
    std::string address;
    int port;
    std::string want;
    tcp::Error::Kind kind;
  } cases[] = {
      {"127.0.0.1", closed_port(), "connect to 127.0.0.1:", tcp::Error::Kind::Refused},
      {"localhost", 10040, "not a numeric address", tcp::Error::Kind::Other},
      {"127.0.0.1", 0, "invalid port", tcp::Error::Kind::Other},
      {"127.0.0.1", 70000, "invalid port", tcp::Error::Kind::Other},
  };
  for (const auto& c : cases) {
    try {
      tcp::receive_once(c.address, c.port, 64, 5);
      // Unlike FAIL(), this does not leave the test, so the remaining rows still run.
      ADD_FAILURE() << "no error for " << c.address << ":" << c.port;
    } catch (const tcp::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
  }
}

TEST(TcpReceiveOnceTest, ASilentPeerTimesOut) {
  // The hold outlasts the 0.3 s limit of the read, so the peer neither sends nor closes before the
  // timeout.
  Listener l("", std::chrono::milliseconds(5000));
  try {
    tcp::receive_once("127.0.0.1", l.port(), 64, 0.3);
    FAIL() << "a silent peer gave data";
  } catch (const tcp::Error& e) {
    EXPECT_NE(std::string(e.what()).find("read from 127.0.0.1:" + std::to_string(l.port()) + ": timed out"),
              std::string::npos)
        << e.what();
    EXPECT_EQ(e.kind(), tcp::Error::Kind::TimedOut);
  }
}

}  // namespace
}  // namespace zarvo
