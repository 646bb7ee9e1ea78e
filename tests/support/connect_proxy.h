// A small HTTP proxy on loopback that speaks only CONNECT, for tests of the agent's proxy
// support: it opens a tunnel to the host:port asked for (a loopback address or "localhost")
// and relays bytes both ways, counting the tunnels and noting the hosts it was asked for.
// It can ask for a login (Basic) and can refuse every tunnel (403), as a proxy that bars
// the service does.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_socket.h"

namespace zarvo::test {

class ConnectProxy {
 public:
  enum class Mode { Tunnel, Refuse };
  // `login` "user:password": a CONNECT without that Basic login gets 407 (and may try again on
  // the same connection); empty: no login needed.
  explicit ConnectProxy(Mode mode = Mode::Tunnel, std::string login = {});
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  // Tunnels opened so far.
  int tunnels() const { return tunnels_.load(); }
  // The "host:port" of every CONNECT request, in arrival order, refused ones included.
  std::vector<std::string> hosts() const;
  // The Proxy-Authorization headers received, as sent.
  std::vector<std::string> authorizations() const;

 private:
  void serve(net::socket_t client);

  Mode mode_;
  std::string login_;
  net::socket_t listener_ = net::kNoSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> tunnels_{0};
  mutable std::mutex m_;
  std::vector<std::string> hosts_;
  std::vector<std::string> authorizations_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace zarvo::test
