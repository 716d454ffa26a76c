#pragma once
// TCP on the loopback interface for tests and benchmarks: a listener on a port the system
// picks, and a plain blocking client connection.

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace loopback {

// A listening socket on 127.0.0.1 and a free port (stored in *port); -1 on failure.
inline int listenOn(uint16_t* port, int backlog = 4) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A connected, blocking client socket with no-delay on; -1 on failure.
inline int connectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A listener that never accepts and whose accept queue is full: a connect to its port is
// never answered (the system drops the handshake), as with a host that has vanished from
// the network. Its port is 0 when it could not be set up.
struct Blackhole {
  int fd = -1;
  uint16_t port = 0;
  std::vector<int> fillers;
  Blackhole() {
    fd = listenOn(&port, 0);
    if (fd < 0) return;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connections fill the queue until one is left unanswered.
    for (int i = 0; i < 8; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (c < 0) break;
      fillers.push_back(c);
      if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
      pollfd w = {c, POLLOUT, 0};
      if (poll(&w, 1, 500) == 0) return;  // unanswered: the queue is full
    }
    port = 0;
  }
  ~Blackhole() {
    for (int c : fillers) close(c);
    if (fd >= 0) close(fd);
  }
  Blackhole(const Blackhole&) = delete;
  Blackhole& operator=(const Blackhole&) = delete;
};

}  // namespace loopback
