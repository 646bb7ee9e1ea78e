#include "platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <vector>

namespace zarvo::tcp {

namespace {

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  // Gives up ownership: the destructor then closes nothing and the caller must close the
  // descriptor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string where(const std::string& address, int port) {
  // An IPv6 address has colons of its own, so it is bracketed to set the port apart: "::1" and 80
  // give "[::1]:80".
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
  return address + ":" + std::to_string(port);
}

Error::Kind kind_of(int err) {
  switch (err) {
    case ECONNREFUSED: return Error::Kind::Refused;
    case ETIMEDOUT: return Error::Kind::TimedOut;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE: return Error::Kind::Reset;
    default: return Error::Kind::Other;
  }
}

[[noreturn]] void fail(const std::string& what, const std::string& address, int port, int err) {
  throw Error(what + " " + where(address, port) + ": " + std::strerror(err), kind_of(err));
}

int timeout_ms(double seconds) {
  // Written as a negation so that NaN gives 0 as well.
  if (!(seconds > 0)) return 0;
  // Rounded up so that a tiny positive time-out does not become 0: 0.0004 s gives 1 ms. The cap
  // keeps the value within int, as converting a larger double would be undefined.
  double ms = std::ceil(seconds * 1000.0);
  return ms > 2'000'000'000.0 ? 2'000'000'000 : static_cast<int>(ms);
}

using Deadline = std::chrono::steady_clock::time_point;

Deadline deadline_after(int ms) { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms); }

// Waits for `events` on `fd` until `deadline`, restarting after signals with what is left.
// False on time-out.
bool wait_for(int fd, short events, Deadline deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    // A deadline already passed gives a zero time-out, so data that is ready is still noticed.
    int n = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    // poll() also wakes for errors and hang-ups, so true only means that the next socket call will
    // not have to wait for news; that call finds out what happened.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

namespace {

// A connected, non-blocking socket to `address`:`port`, made before `deadline`.
int connect_to(const std::string& address, int port, Deadline deadline) {
  if (port <= 0 || port > 65535) throw Error("connect to " + where(address, port) + ": invalid port");

  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    addr_len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    addr_len = sizeof(sockaddr_in6);
  } else {
    throw Error("connect to " + where(address, port) + ": not a numeric address");
  }

  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) fail("socket for", address, port, errno);
  Socket s(fd);

  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) fail("connect to", address, port, errno);
    if (!wait_for(s.fd(), POLLOUT, deadline))
      throw Error("connect to " + where(address, port) + ": timed out", Error::Kind::TimedOut);
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) fail("connect to", address, port, errno);
    if (err != 0) fail("connect to", address, port, err);
  }
  return s.release();
}

}  // namespace

std::string receive_once(const std::string& address, int port, std::size_t max_bytes, double timeout_seconds) {
  const int ms = timeout_ms(timeout_seconds);
  Socket s(connect_to(address, port, deadline_after(ms)));

  std::vector<char> buf(max_bytes > 0 ? max_bytes : 1);
  const Deadline read_deadline = deadline_after(ms);
  for (;;) {
    if (!wait_for(s.fd(), POLLIN, read_deadline))
      throw Error("read from " + where(address, port) + ": timed out", Error::Kind::TimedOut);
    ssize_t n = ::recv(s.fd(), buf.data(), max_bytes, 0);
    if (n >= 0) return std::string(buf.data(), static_cast<std::size_t>(n));
    // A wake-up without data (EAGAIN) or a signal: wait again for the one read.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) fail("read from", address, port, errno);
  }
}

Received receive_until(const std::string& address, int port, std::size_t max_bytes, double timeout_seconds,
                       const std::function<bool(std::string_view)>& complete) {
  // One deadline covers connecting and all the reads together.
  const Deadline deadline = deadline_after(timeout_ms(timeout_seconds));
  Socket s(connect_to(address, port, deadline));

  Received got;
  std::vector<char> buf(4096);
  for (;;) {
    // Asked before each read, so it first sees an empty text, and it takes precedence over the
    // size limit when both apply.
    if (complete(got.bytes)) {
      got.end = Received::End::Complete;
      return got;
    }
    if (got.bytes.size() >= max_bytes) {
      got.end = Received::End::Full;
      return got;
    }
    if (!wait_for(s.fd(), POLLIN, deadline)) {
      // The bytes received so far are handed back with this result.
      got.end = Received::End::TimedOut;
      return got;
    }
    // Never asks for more than the limit leaves: with max_bytes 5000 and 4096 bytes held, it asks
    // for 904.
    const std::size_t want = std::min(buf.size(), max_bytes - got.bytes.size());
    ssize_t n = ::recv(s.fd(), buf.data(), want, 0);
    if (n == 0) {
      got.end = complete(got.bytes) ? Received::End::Complete : Received::End::Closed;
      return got;
    }
    if (n > 0) {
      got.bytes.append(buf.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) fail("read from", address, port, errno);
  }
}

}  // namespace zarvo::tcp
