/*
 * Opens a TCP connection to a numeric address, reads from it within a time limit and closes it
 * again; nothing is sent. Both public functions build a Connection, which starts Winsock, makes a
 * non-blocking socket and connects, then they alternate between wait_for() and recv(). Time limits
 * are kept as fixed points on the steady clock, so repeated waits cannot stretch them. Failures
 * leave as Error with the address, the system's text and a kind, but receive_until() reports a
 * read that runs out of time in its result.
 */
#include "platform/tcp.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "platform/windows/win_util.h"

namespace zarvo::tcp {

namespace {

// Winsock is started for the duration of one call (the calls count, so nesting is fine).
struct Winsock {
  int rc;
  Winsock() {
    WSADATA data;
    rc = ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Winsock() {
    // Only a successful WSAStartup may be paired with WSACleanup; a failed one added nothing to
    // the count.
    if (rc == 0) ::WSACleanup();
  }
};

// Sole owner of a socket, with INVALID_SOCKET as the empty state. Copying is deleted because two
// owners would close the same socket twice.
class Socket {
 public:
  explicit Socket(SOCKET s) : s_(s) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }
  void reset(SOCKET s) {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = s;
  }

 private:
  SOCKET s_;
};

std::string where(const std::string& address, int port) {
  // A colon marks an IPv6 address, which needs brackets to keep the port apart: "::1" and 80 give
  // "[::1]:80".
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
  return address + ":" + std::to_string(port);
}

Error::Kind kind_of(int err) {
  switch (err) {
    case WSAECONNREFUSED: return Error::Kind::Refused;
    case WSAETIMEDOUT: return Error::Kind::TimedOut;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET: return Error::Kind::Reset;
    default: return Error::Kind::Other;
  }
}

[[noreturn]] void fail(const std::string& what, const std::string& address, int port, int err) {
  throw Error(what + " " + where(address, port) + ": " + win::error_text(static_cast<DWORD>(err)), kind_of(err));
}

using Deadline = std::chrono::steady_clock::time_point;

Deadline deadline_after(double seconds) {
  // Rounds up so that a short limit does not become zero: 0.0015 s gives 2 ms. Zero, negative and
  // NaN inputs give a deadline of now, and the cap of 2.0e9 ms keeps the casts here and in
  // wait_for() in range.
  const double ms = seconds > 0 ? std::min(std::ceil(seconds * 1000.0), 2.0e9) : 0.0;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(ms));
}

enum class Ready { Yes, TimedOut, Failed };

// Waits with select() until the socket can be written (connect) or read, or shows an error
// (a refused connect lands in the exception set), or the deadline passes.
Ready wait_for(SOCKET s, bool for_write, Deadline deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    // A passed deadline still gets one select() with a zero timeout, which polls, so data that has
    // already arrived is reported as ready rather than timed out.
    if (left.count() < 0) left = std::chrono::microseconds(0);
    timeval tv;
    tv.tv_sec = static_cast<long>(left.count() / 1000000);
    tv.tv_usec = static_cast<long>(left.count() % 1000000);
    fd_set io, ex;
    FD_ZERO(&io);
    FD_ZERO(&ex);
    FD_SET(s, &io);
    FD_SET(s, &ex);
    // Winsock ignores the first argument. The sets and the timeout are rebuilt on each round
    // because select() overwrites the sets and the time left shrinks.
    const int n = ::select(0, for_write ? nullptr : &io, for_write ? &io : nullptr, &ex, &tv);
    if (n > 0) return FD_ISSET(s, &ex) ? Ready::Failed : Ready::Yes;
    if (n == 0) return Ready::TimedOut;
    if (::WSAGetLastError() != WSAEINTR) return Ready::Failed;
  }
}

// Fetches the socket's pending error, where the result of a non-blocking connect ends up; 0 means
// none. If the query itself fails, that error is returned instead.
int socket_error(SOCKET s) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return ::WSAGetLastError();
  return err;
}

}  // namespace

namespace {

// A connected, non-blocking socket to `address`:`port`, made before `deadline`; Winsock is
// started for as long as the connection lives.
struct Connection {
  // Must stay declared before the socket: members are destroyed in reverse order, so the socket is
  // closed before WSACleanup, also when the constructor throws.
  Winsock winsock;
  Socket socket{INVALID_SOCKET};

  Connection(const std::string& address, int port, Deadline deadline) {
    if (port <= 0 || port > 65535) throw Error("connect to " + where(address, port) + ": invalid port");
    if (winsock.rc != 0) fail("connect to", address, port, winsock.rc);

    sockaddr_storage addr{};
    int addr_len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    // inet_pton returns 1 only for a valid literal, so IPv4 is tried first, then IPv6. Host names
    // are refused without a lookup, which the deadline could not bound.
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<u_short>(port));
      addr_len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<u_short>(port));
      addr_len = sizeof(sockaddr_in6);
    } else {
      throw Error("connect to " + where(address, port) + ": not a numeric address");
    }

    // Not inherited by child processes; non-blocking so that the connect has a time bound.
    socket.reset(::WSASocketW(addr.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
    if (socket.get() == INVALID_SOCKET) fail("socket for", address, port, ::WSAGetLastError());
    u_long nonblocking = 1;
    if (::ioctlsocket(socket.get(), FIONBIO, &nonblocking) != 0)
      fail("socket for", address, port, ::WSAGetLastError());

    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
      const int err = ::WSAGetLastError();
      // On a non-blocking socket these codes mean that the connect is under way; any other is
      // final.
      if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) fail("connect to", address, port, err);
      switch (wait_for(socket.get(), true, deadline)) {
        case Ready::TimedOut:
          throw Error("connect to " + where(address, port) + ": timed out", Error::Kind::TimedOut);
        case Ready::Failed:
          fail("connect to", address, port, socket_error(socket.get()));
        case Ready::Yes:
          break;
      }
      // Being writable is not yet proof of a connection, so the stored error is checked too.
      if (const int e = socket_error(socket.get()); e != 0) fail("connect to", address, port, e);
    }
  }
};

}  // namespace

std::string receive_once(const std::string& address, int port, std::size_t max_bytes, double timeout_seconds) {
  Connection c(address, port, deadline_after(timeout_seconds));

  std::vector<char> buf(max_bytes > 0 ? max_bytes : 1);
  // Reading gets a fresh limit, so the whole call can take about twice timeout_seconds.
  const Deadline read_deadline = deadline_after(timeout_seconds);
  for (;;) {
    const Ready r = wait_for(c.socket.get(), false, read_deadline);
    if (r == Ready::TimedOut)
      throw Error("read from " + where(address, port) + ": timed out", Error::Kind::TimedOut);
    if (r == Ready::Failed) fail("read from", address, port, socket_error(c.socket.get()));
    const int want = static_cast<int>(std::min<std::size_t>(max_bytes, 1u << 30));
    const int n = ::recv(c.socket.get(), buf.data(), want, 0);
    // Returns after the first successful recv, however few bytes it gave; an empty string means
    // the peer closed, or that max_bytes was 0.
    if (n >= 0) return std::string(buf.data(), static_cast<std::size_t>(n));
    const int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK && err != WSAEINTR) fail("read from", address, port, err);
  }
}

Received receive_until(const std::string& address, int port, std::size_t max_bytes, double timeout_seconds,
                       const std::function<bool(std::string_view)>& complete) {
  // One deadline covers connecting and all reads, unlike in receive_once().
  const Deadline deadline = deadline_after(timeout_seconds);
  Connection c(address, port, deadline);

  Received got;
  std::vector<char> buf(4096);
  for (;;) {
    // Asked before the first read, with no bytes, and again after each chunk with everything so
    // far. It comes before the size check, so a message that exactly fills max_bytes counts as
    // Complete, not Full.
    if (complete(got.bytes)) {
      got.end = Received::End::Complete;
      return got;
    }
    if (got.bytes.size() >= max_bytes) {
      got.end = Received::End::Full;
      return got;
    }
    const Ready r = wait_for(c.socket.get(), false, deadline);
    if (r == Ready::TimedOut) {
      got.end = Received::End::TimedOut;
      return got;
    }
    if (r == Ready::Failed) fail("read from", address, port, socket_error(c.socket.get()));
    // Never reads past the limit: with max_bytes 5000 and 4096 bytes held, 904 are asked for. The
    // check above keeps this at 1 or more, so a recv result of 0 can only mean that the peer
    // closed.
    const int want = static_cast<int>(std::min(buf.size(), max_bytes - got.bytes.size()));
    const int n = ::recv(c.socket.get(), buf.data(), want, 0);
    if (n == 0) {
      got.end = complete(got.bytes) ? Received::End::Complete : Received::End::Closed;
      return got;
    }
    if (n > 0) {
      got.bytes.append(buf.data(), static_cast<std::size_t>(n));
      continue;
    }
    const int err = ::WSAGetLastError();
    // Would-block and interrupted calls go back to waiting under the same deadline; other errors
    // throw, and the bytes gathered so far are lost.
    if (err != WSAEWOULDBLOCK && err != WSAEINTR) fail("read from", address, port, err);
  }
}

}  // namespace zarvo::tcp
