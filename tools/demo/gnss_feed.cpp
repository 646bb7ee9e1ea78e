// A stand-in for the GNSS text feed of the machine-control software, for the demo: it listens
// on 127.0.0.1, sends TEXT to every client that connects, then closes that connection.
//
//   gnss-feed TEXT PORT_FILE
//
// It picks a free port itself and writes it to PORT_FILE (one line) once it listens. It runs
// until it gets SIGINT or SIGTERM, and exits with 1 when it cannot listen.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
volatile sig_atomic_t stop = 0;
void on_signal(int) { stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gnss-feed TEXT PORT_FILE\n");
    return 2;
  }
  const std::string text = argv[1];
  struct sigaction sa {};
  sa.sa_handler = on_signal;  // no SA_RESTART: accept() returns on a signal
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::fprintf(stderr, "gnss-feed: cannot listen on 127.0.0.1: %s\n", std::strerror(errno));
    return 1;
  }
  // The port file appears whole: written under another name, then renamed.
  const std::string tmp = std::string(argv[2]) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f || std::fprintf(f, "%d\n", ntohs(a.sin_port)) < 0 || std::fclose(f) != 0 ||
      std::rename(tmp.c_str(), argv[2]) != 0) {
    std::fprintf(stderr, "gnss-feed: cannot write %s\n", argv[2]);
    return 1;
  }
  while (!stop) {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    ssize_t sent = send(c, text.data(), text.size(), MSG_NOSIGNAL);
    (void)sent;
    close(c);
  }
  close(fd);
  return 0;
}
