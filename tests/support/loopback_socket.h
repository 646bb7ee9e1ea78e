// The few socket calls of the tests' own loopback stand-ins (the GNSS feed), in one form for
// POSIX sockets and Winsock.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>

namespace zarvo::test::net {

#ifdef _WIN32
using socket_t = SOCKET;
constexpr socket_t kNoSocket = INVALID_SOCKET;
constexpr int kShutBoth = SD_BOTH;
using pollfd_t = WSAPOLLFD;

// Winsock needs starting once per process; the count it keeps makes a second start harmless.
inline void start_sockets() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
inline void close_socket(socket_t s) { ::closesocket(s); }
inline int poll_sockets(pollfd_t* fds, unsigned long n, int timeout_ms) { return ::WSAPoll(fds, n, timeout_ms); }
#else
using socket_t = int;
constexpr socket_t kNoSocket = -1;
constexpr int kShutBoth = SHUT_RDWR;
using pollfd_t = pollfd;

inline void start_sockets() {}
inline void close_socket(socket_t s) { ::close(s); }
inline int poll_sockets(pollfd_t* fds, unsigned long n, int timeout_ms) {
  return ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
}
#endif

// A TCP socket that a started child process does not inherit.
inline socket_t tcp_socket() {
  start_sockets();
#ifdef _WIN32
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

// Sends without a signal when the peer is gone; the bytes sent or -1.
inline long send_bytes(socket_t s, const char* data, std::size_t size) {
#ifdef _WIN32
  return ::send(s, data, static_cast<int>(size), 0);
#else
  return ::send(s, data, size, MSG_NOSIGNAL);
#endif
}

// Closes `s` with a reset instead of the orderly end: the peer's next read fails.
inline void reset_socket(socket_t s) {
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  (void)::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  close_socket(s);
}

inline long receive_bytes(socket_t s, char* data, std::size_t size) {
#ifdef _WIN32
  return ::recv(s, data, static_cast<int>(size), 0);
#else
  return ::recv(s, data, size, 0);
#endif
}

}  // namespace zarvo::test::net
