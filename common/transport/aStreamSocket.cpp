// TCP socket stream. It reconnects by itself after a reset or an orderly close by the peer,
// and keeps retrying while it is read, with a growing pause between attempts, so a link
// outlives a module that restarts; its connected flag records whether the last attempt
// worked.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "aStream.h"
#include "aStream_internal.h"
#include "aTime.h"

namespace {

const uint16_t kSocketMarker = 0xDEAD;
// A get that finds no byte waits this long for one before it reports aErrNotReady, so an
// idle reader sleeps in the kernel instead of spinning.
const int kReadWaitMs = 30;
// A write that cannot go on waits this long before it tries again, up to kMaxRetries times.
const int kWriteWaitMs = 60;
const int kMaxRetries = 10;
const int kConnectTimeoutMs = 3000;
// Pause after a failed reconnect: doubles from the first to the last value.
const uint64_t kFirstRetryMs = 100;
const uint64_t kLastRetryMs = 1000;
const size_t kReadAhead = 1024;
// A write that the peer stops taking part-way keeps at most this much of its rest for the next
// write (a link writes one packet, or a pool of at most 4096 bytes, at a time); a longer rest
// is a failed write.
const size_t kMaxHeldBack = 4096;

// One connection. Whoever sends, receives or waits on it holds a reference, so its descriptor
// stays open (and its number is not reused) until the last of them lets go, whatever a
// reconnect does meanwhile.
struct Connection {
  int fd;
  explicit Connection(int f) : fd(f) {}
  ~Connection() { close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};
using ConnectionPtr = std::shared_ptr<Connection>;

struct SocketStream {
  uint16_t marker = kSocketMarker;
  uint16_t port = 0;
  sockaddr_in address = {};
  // Guards conn, generation's changes, connecting and the reconnect pacing. Held only to
  // read or swap them: never across a connect, a send, a receive or a poll.
  std::mutex lock;
  ConnectionPtr conn;
  // The reader and the writer may both find the connection lost: one of them reconnects
  // (connecting set), the other waits on `reconnected` for its result.
  bool connecting = false;
  std::condition_variable reconnected;
  std::atomic<bool> connected{false};
  std::atomic<unsigned> generation{0};  // bumped by every reconnect
  // Reconnect pacing: no attempt before nextAttemptMs (monotonic).
  uint64_t nextAttemptMs = 0;
  uint64_t retryMs = 0;
  // What a write could not send before the peer stopped taking bytes part-way, and the
  // connection it belongs to; writing side only.
  std::vector<uint8_t> pending;
  unsigned pendingGeneration = 0;
  // Read-ahead buffer; reading side only.
  uint8_t buffer[kReadAhead];
  size_t available = 0;
  size_t next = 0;
  // Reading side only: the last receive found less than a buffer's worth, so the next one
  // most likely finds nothing yet (a reply not sent, the next sample not due) and waits for
  // the bytes before it receives, saving a receive that finds nothing.
  bool waitFirst = false;
};

SocketStream* sState(void* ref) {
  auto* s = static_cast<SocketStream*>(ref);
  return s != nullptr && s->marker == kSocketMarker ? s : nullptr;
}

// The current connection (null when there is none) and the generation it belongs to.
ConnectionPtr sCurrent(SocketStream* s, unsigned* generation) {
  std::lock_guard<std::mutex> guard(s->lock);
  if (generation != nullptr) {
    *generation = s->generation;
  }
  return s->conn;
}

// Ends a connection that others may still be waiting on: they wake and see it closed.
void sHangUp(ConnectionPtr conn) {
  if (conn) {
    shutdown(conn->fd, SHUT_RDWR);
  }
}

// Connects with a bounded wait, so a module that vanished from the network cannot hold a
// link's thread for the system's whole connect time-out.
int sConnect(const sockaddr_in& address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return -1;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (errno == EINPROGRESS) {
    pollfd watch = {fd, POLLOUT, 0};
    int ready = poll(&watch, 1, kConnectTimeoutMs);
    int error = 0;
    socklen_t length = sizeof error;
    if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      return fd;
    }
    errno = ready == 0 ? ETIMEDOUT : (error != 0 ? error : errno);
  }
  int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

// A new connection with the options a link needs; aErrConnection or aErrIO on failure.
aErr sOpen(const sockaddr_in& address, ConnectionPtr* out) {
  int fd = sConnect(address);
  if (fd < 0) {
    int e = errno;
    return e == EAGAIN || e == ECONNRESET || e == ETIMEDOUT || e == ECONNREFUSED ? aErrConnection
                                                                                : aErrIO;
  }
  int on = 1;
  linger noLinger = {1, 0};  // reset rather than drain at close
  timeval noTimeout = {0, 0};
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof noTimeout) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger) != 0) {
    close(fd);
    return aErrIO;
  }
  try {
    *out = std::make_shared<Connection>(fd);
  } catch (const std::bad_alloc&) {
    close(fd);
    return aErrResource;
  }
  return aErrNone;
}

// Reconnects unless another thread already did since `seen`; a thread that finds another
// one reconnecting waits for its result. After a failed attempt the next one waits a
// growing pause; until then the stream reports aErrConnection at once. The read-ahead
// buffer belongs to the reader and is left alone: bytes that arrived on the old connection
// are still delivered.
aErr sReconnect(SocketStream* s, unsigned seen) {
  std::unique_lock<std::mutex> guard(s->lock);
  if (s->connecting) {
    const auto bound = std::chrono::milliseconds(2 * kConnectTimeoutMs);
    s->reconnected.wait_for(guard, bound, [s] { return !s->connecting; });
    return s->connected ? aErrNone : aErrConnection;
  }
  if (s->generation != seen && s->connected) {
    return aErrNone;
  }
  if (aTime_GetMonotonicMS() < s->nextAttemptMs) {
    return aErrConnection;
  }
  s->connecting = true;
  s->connected = false;
  s->generation++;
  ConnectionPtr old = std::move(s->conn);
  guard.unlock();

  if (old) {
    sHangUp(old);
    old.reset();
    aTime_MSSleep(10);  // the peer sees the old connection end before the new one comes
  }
  ConnectionPtr fresh;
  aErr err = sOpen(s->address, &fresh);

  guard.lock();
  s->connecting = false;
  if (err == aErrNone) {
    s->conn = std::move(fresh);
    s->connected = true;
    s->retryMs = 0;
    s->nextAttemptMs = 0;
  } else {
    s->retryMs = s->retryMs == 0 ? kFirstRetryMs : std::min(2 * s->retryMs, kLastRetryMs);
    s->nextAttemptMs = aTime_GetMonotonicMS() + s->retryMs;
  }
  guard.unlock();
  s->reconnected.notify_all();
  return err;
}

// Receives what is available into buffer, waiting as a read operation does. A connection
// that was lost is retried (paced by sReconnect) before anything is read.
aErr sSocketReceive(SocketStream* s, uint8_t* buffer, size_t size, size_t* count, int timeoutMs,
                    int wakeFd) {
  *count = 0;
  // One reconnect per call at most: after it the caller simply asks again.
  for (int attempt = 0; attempt < 2; attempt++) {
    unsigned seen = 0;
    ConnectionPtr conn = sCurrent(s, &seen);
    if (!conn || !s->connected) {
      aErr err = sReconnect(s, seen);
      if (err != aErrNone) {
        return err;
      }
      continue;
    }
    ssize_t n = -1;
    errno = EAGAIN;
    if (!s->waitFirst) {
      n = recv(conn->fd, buffer, size, MSG_DONTWAIT);
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A hang-up shows as readable here; the receive below tells which it was.
      if (aStream_WaitReadable(conn->fd, wakeFd, timeoutMs) == 0) {
        return aErrNotReady;
      }
      n = recv(conn->fd, buffer, size, MSG_DONTWAIT);
    }
    const int error = n < 0 ? errno : 0;
    s->waitFirst = n >= 0 && static_cast<size_t>(n) < size;
    if (n > 0) {
      *count = static_cast<size_t>(n);
      return aErrNone;
    }
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) {
      return aErrNotReady;
    }
    if (n < 0 && error != ECONNRESET && error != ENOTCONN && error != ETIMEDOUT) {
      return aErrConnection;
    }
    // A reset, or an orderly close (n == 0): the peer has gone. Reconnect, so that a
    // module that went away shows as a failed reconnect rather than endless silence.
    aErr err = sReconnect(s, seen);
    if (err != aErrNone) {
      return err;
    }
  }
  return aErrNotReady;
}

aErr sSocketGet(uint8_t* byte, void* ref) {
  SocketStream* s = sState(ref);
  if (s == nullptr || byte == nullptr) {
    return aErrParam;
  }
  if (s->next >= s->available) {
    size_t n = 0;
    aErr err = sSocketReceive(s, s->buffer, sizeof s->buffer, &n, kReadWaitMs, -1);
    if (err != aErrNone) {
      return err;
    }
    s->available = n;
    s->next = 0;
  }
  *byte = s->buffer[s->next++];
  return aErrNone;
}

aErr sSocketRead(uint8_t* buffer, size_t size, size_t* count, int timeoutMs, int wakeFd,
                 void* ref) {
  SocketStream* s = sState(ref);
  if (s == nullptr || buffer == nullptr || count == nullptr) {
    return aErrParam;
  }
  if (s->next < s->available) {
    size_t n = std::min(size, s->available - s->next);
    memcpy(buffer, s->buffer + s->next, n);
    s->next += n;
    *count = n;
    return aErrNone;
  }
  return sSocketReceive(s, buffer, size, count, timeoutMs, wakeFd);
}

// Sends the bytes, waiting for room up to kMaxRetries pauses without progress; *sent counts
// what went. aErrBusy when the peer stopped taking them (some may have gone), else as a write.
aErr sSend(SocketStream* s, const uint8_t* data, size_t length, size_t* sent) {
  *sent = 0;
  int retries = 0;
  while (*sent < length) {
    unsigned seen = 0;
    ConnectionPtr conn = sCurrent(s, &seen);
    if (!conn) {
      return aErrConnection;
    }
    const ssize_t n = send(conn->fd, data + *sent, length - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    const int error = n < 0 ? errno : 0;
    if (n > 0) {
      *sent += static_cast<size_t>(n);
      if (*sent == length) {
        break;
      }
      retries = 1;  // progress, but not done: wait for room
    } else if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
      retries++;
    } else if (error == EPIPE || error == ECONNRESET || error == ENOTCONN) {
      aErr err = sReconnect(s, seen);
      if (err != aErrNone) {
        return err;
      }
      retries++;
    } else {
      return aErrIO;
    }
    if (retries >= kMaxRetries) {
      return aErrBusy;
    }
    pollfd watch = {conn->fd, POLLOUT, 0};
    poll(&watch, 1, kWriteWaitMs);
  }
  return aErrNone;
}

// Sends what an earlier write left unsent, when it was meant for this connection (the peer
// of a new one never saw the start of it). aErrBusy while some of it is still left.
aErr sSendPending(SocketStream* s) {
  if (s->pending.empty()) {
    return aErrNone;
  }
  if (s->pendingGeneration != s->generation) {
    s->pending.clear();
    return aErrNone;
  }
  size_t sent = 0;
  aErr err = sSend(s, s->pending.data(), s->pending.size(), &sent);
  s->pending.erase(s->pending.begin(), s->pending.begin() + static_cast<std::ptrdiff_t>(sent));
  return s->pending.empty() ? aErr(aErrNone) : err;
}

// Sends the bytes after any left over. aErrBusy when the peer took none of them in time:
// nothing of this write went. A peer that stops part-way through a short write gets the rest
// ahead of the next write rather than never, so what it receives stays whole; the rest of a
// longer one is a failed write (aErrWrite). `started`: the bytes are the rest of a write
// that went in part already.
aErr sSendWhole(SocketStream* s, const uint8_t* data, size_t length, bool started) {
  aErr err = sSendPending(s);
  if (err != aErrNone) {
    return err;
  }
  const unsigned generation = s->generation;
  size_t sent = 0;
  err = sSend(s, data, length, &sent);
  if (err != aErrBusy || (sent == 0 && !started)) {
    return err;
  }
  if (length - sent > kMaxHeldBack) {
    return aErrWrite;
  }
  try {
    s->pending.assign(data + sent, data + length);
    s->pendingGeneration = generation;
    return aErrNone;
  } catch (const std::bad_alloc&) {
    return aErrWrite;
  }
}

aErr sSocketWrite(const uint8_t* data, size_t length, void* ref) {
  SocketStream* s = sState(ref);
  if (s == nullptr || (data == nullptr && length > 0)) {
    return aErrParam;
  }
  if (!s->connected) {
    return aErrConnection;
  }
  return sSendWhole(s, data, length, false);
}

aErr sSocketTryWrite(const uint8_t* data, size_t length, void* ref) {
  SocketStream* s = sState(ref);
  if (s == nullptr || (data == nullptr && length > 0)) {
    return aErrParam;
  }
  if (!s->connected || !s->pending.empty()) {
    return aErrBusy;
  }
  ConnectionPtr conn = sCurrent(s, nullptr);
  if (!conn) {
    return aErrBusy;
  }
  const ssize_t n = send(conn->fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n <= 0) {
    return length == 0 ? aErrNone : aErrBusy;
  }
  if (static_cast<size_t>(n) == length) {
    return aErrNone;
  }
  // Part of the bytes went: the rest follows as a write's would.
  return sSendWhole(s, data + n, length - static_cast<size_t>(n), true);
}

aErr sSocketPut(uint8_t byte, void* ref) { return sSocketWrite(&byte, 1, ref); }

aErr sSocketDelete(void* ref) {
  SocketStream* s = sState(ref);
  if (s == nullptr) {
    return aErrParam;
  }
  // Nobody else uses the stream any more: the connection closes here.
  ConnectionPtr last;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    last = std::move(s->conn);
    s->connected = false;
  }
  if (last) {
    last.reset();
    aTime_MSSleep(10);
  }
  s->marker = 0;
  delete s;
  return aErrNone;
}

}  // namespace

aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** stream) {
  if (stream == nullptr) {
    return aErrResource;
  }
  *stream = nullptr;
  auto* s = new (std::nothrow) SocketStream();
  if (s == nullptr) {
    return aErrResource;
  }
  s->port = port;
  s->address.sin_family = AF_INET;
  s->address.sin_port = htons(port);
  s->address.sin_addr.s_addr = address;
  ConnectionPtr conn;
  aErr err = sOpen(s->address, &conn);
  if (err == aErrNone) {
    s->conn = std::move(conn);
    s->connected = true;
    *stream = aStream_Create(sSocketGet, sSocketPut, sSocketWrite, sSocketDelete, s);
    aStream_SetReadProc(*stream, sSocketRead);
    aStream_SetTryWriteProc(*stream, sSocketTryWrite);
  }
  if (*stream == nullptr) {
    sSocketDelete(s);
    return aErrResource;
  }
  return aErrNone;
}
