#include "support/connect_proxy.h"

#include <cctype>
#include <stdexcept>

namespace zarvo::test {
namespace {

std::string base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool send_all(net::socket_t s, const std::string& data) {
  std::size_t at = 0;
  while (at < data.size()) {
    const long n = net::send_bytes(s, data.data() + at, data.size() - at);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one request head (up to the blank line) into `head`; bytes after it stay in `rest`.
bool read_head(net::socket_t s, std::string& buffer, std::string& head, const std::atomic<bool>& stop) {
  for (;;) {
    if (const auto end = buffer.find("\r\n\r\n"); end != std::string::npos) {
      head = buffer.substr(0, end + 2);
      buffer.erase(0, end + 4);
      return true;
    }
    if (buffer.size() > 65536 || stop.load()) return false;
    net::pollfd_t p{};
    p.fd = s;
    p.events = POLLIN;
    const int ready = net::poll_sockets(&p, 1, 100);
    if (ready < 0) return false;
    if (ready == 0) continue;
    char chunk[4096];
    const long n = net::receive_bytes(s, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// The value of header `name` (case-insensitive) in a request head.
std::string header_value(const std::string& head, const std::string& name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t line = at + 2;
    const std::size_t end = head.find("\r\n", line);
    const std::string text = head.substr(line, end - line);
    const auto colon = text.find(':');
    if (colon != std::string::npos && colon == name.size()) {
      bool same = true;
      for (std::size_t i = 0; i < colon; ++i)
        same = same && std::tolower(static_cast<unsigned char>(text[i])) == std::tolower(static_cast<unsigned char>(name[i]));
      if (same) {
        std::size_t v = colon + 1;
        while (v < text.size() && text[v] == ' ') ++v;
        return text.substr(v);
      }
    }
    at = end;
  }
  return {};
}

net::socket_t connect_loopback(int port) {
  net::socket_t s = net::tcp_socket();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<unsigned short>(port));
  if (s == net::kNoSocket) return s;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    net::close_socket(s);
    return net::kNoSocket;
  }
  return s;
}

// Relays bytes both ways until either side ends or the proxy stops.
void relay(net::socket_t a, net::socket_t b, std::string pending_to_b, const std::atomic<bool>& stop) {
  if (!pending_to_b.empty() && !send_all(b, pending_to_b)) return;
  char chunk[16384];
  while (!stop.load()) {
    net::pollfd_t p[2]{};
    p[0].fd = a;
    p[0].events = POLLIN;
    p[1].fd = b;
    p[1].events = POLLIN;
    const int ready = net::poll_sockets(p, 2, 100);
    if (ready < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const long n = net::receive_bytes(p[i].fd, chunk, sizeof chunk);
      if (n <= 0) return;
      if (!send_all(p[1 - i].fd, std::string(chunk, static_cast<std::size_t>(n)))) return;
    }
  }
}

}  // namespace

ConnectProxy::ConnectProxy(Mode mode, std::string login) : mode_(mode), login_(std::move(login)) {
  listener_ = net::tcp_socket();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener_ == net::kNoSocket || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("connect proxy: cannot listen");
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] {
    while (!stop_.load()) {
      net::socket_t c = ::accept(listener_, nullptr, nullptr);
      if (c == net::kNoSocket) return;
      std::lock_guard<std::mutex> lock(m_);
      if (stop_.load()) {
        net::close_socket(c);
        return;
      }
      connections_.emplace_back([this, c] { serve(c); });
    }
  });
}

ConnectProxy::~ConnectProxy() {
  stop_.store(true);
  // A shutdown wakes the accepting thread on Linux; on Windows the close does.
  ::shutdown(listener_, net::kShutBoth);
  net::close_socket(listener_);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(m_);
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::hosts() const {
  std::lock_guard<std::mutex> lock(m_);
  return hosts_;
}

std::vector<std::string> ConnectProxy::authorizations() const {
  std::lock_guard<std::mutex> lock(m_);
  return authorizations_;
}

void ConnectProxy::serve(net::socket_t client) {
  std::string buffer, head;
  // A 407 leaves the connection open for the same request with a login.
  while (read_head(client, buffer, head, stop_)) {
    const std::string line = head.substr(0, head.find("\r\n"));
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    if (line.rfind("CONNECT ", 0) != 0 || sp2 == std::string::npos) {
      send_all(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string auth = header_value(head, "Proxy-Authorization");
    {
      std::lock_guard<std::mutex> lock(m_);
      hosts_.push_back(target);
      if (!auth.empty()) authorizations_.push_back(auth);
    }
    if (mode_ == Mode::Refuse) {
      send_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    if (!login_.empty() && auth != "Basic " + base64(login_)) {
      send_all(client, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                       "Content-Length: 0\r\n\r\n");
      continue;
    }
    const auto colon = target.rfind(':');
    const std::string host = colon == std::string::npos ? target : target.substr(0, colon);
    const int port = colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1);
    const bool loopback = host == "127.0.0.1" || host == "localhost";
    const net::socket_t upstream = loopback && port > 0 ? connect_loopback(port) : net::kNoSocket;
    if (upstream == net::kNoSocket) {
      send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    tunnels_.fetch_add(1);
    if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) relay(client, upstream, buffer, stop_);
    net::close_socket(upstream);
    break;
  }
  net::close_socket(client);
}

}  // namespace zarvo::test
