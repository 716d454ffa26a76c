#include "aStream_ZeroMQClient.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <czmq.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "aCzmq.h"
#include "aDebug.h"
#include "aStream_internal.h"
#include "aTime.h"

#define CLIENT_TRACE(...) aDEBUG_PRINTF(aDEBUG_CLIENT, __VA_ARGS__)

namespace {

constexpr int kReadWaitMS = 1000;
constexpr int kDownWaitMS = 100;  // how long a read waits for news while the server is down
// How long a write keeps trying while the server socket cannot take the frame: the server
// reads its clients all the time, and without a connection (frames are not queued then) the
// request has timed out by then anyway.
constexpr uint64_t kWriteWaitMS = kReadWaitMS;

std::atomic<unsigned> gClientCount{0};

// The socket connected to the server is used by the engine's reader (receiving, in sRead)
// and by whichever thread writes (the caller's or the engine's writer); `lock` serialises
// every use of it. The reader waits on the socket's notification descriptor without the
// lock. That descriptor only signals changes, and any use of the socket may consume a
// change that announced input, so a writer that finds input waiting after its send tells
// the reader through `inputFd`.
struct ClientStream {
  std::mutex lock;
  zsock_t* server = nullptr;  // DEALER connected to the server's frontend
  int serverFd = -1;          // the socket's notification descriptor
  int inputFd = -1;           // eventfd: input is waiting on the server socket
  // Reader thread only.
  zsock_t* monitor = nullptr;  // connection events of the server socket
  bool monitoring = false;
  int monitorFd = -1;          // the monitor's notification descriptor
  bool checkMonitor = true;    // it fired since the monitor was last read empty
  zmq_msg_t frame;
  bool haveFrame = false;
  size_t position = 0;
  bool serverDown = false;
  bool moduleGone = false;
};

bool sValid(const ClientStream* c) { return c && c->server; }

// After a use of the server socket (lock held): wakes the reader when input is waiting.
void sNoteInput(ClientStream* c) {
  if (zsock_events(c->server) & ZMQ_POLLIN) {
    uint64_t one = 1;
    if (write(c->inputFd, &one, sizeof one) < 0) {
      // Already signalled: the reader wakes anyway.
    }
  }
}

// Sends one frame if the socket takes it now: aErrNone, aErrBusy (nothing sent) or aErrIO.
aErr sTrySend(ClientStream* c, const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> hold(c->lock);
  const int rc = zmq_send(zsock_resolve(c->server), data, length, ZMQ_DONTWAIT);
  const int err = rc < 0 ? zmq_errno() : 0;
  sNoteInput(c);
  if (rc >= 0) return aErrNone;
  CLIENT_TRACE("Client send error: %d\n", err);
  return err == EAGAIN ? aErrBusy : aErrIO;
}

// Applies a connection event from the socket monitor.
void sFromMonitor(ClientStream* c) {
  zmsg_t* event = zmsg_recv(c->monitor);
  if (!event) return;
  zframe_t* head = zmsg_first(event);
  if (head && zframe_size(head) >= 2) {
    uint16_t id = 0;
    memcpy(&id, zframe_data(head), sizeof id);
    if (id == ZMQ_EVENT_DISCONNECTED) {
      c->serverDown = true;
      CLIENT_TRACE("Client: server down\n");
    }
    if (id == ZMQ_EVENT_CONNECTED) {
      c->serverDown = false;
      CLIENT_TRACE("Client: server up\n");
    }
  }
  zmsg_destroy(&event);
}

// Takes the next message from the server, if one is waiting: a data frame becomes the
// current frame; a control message (an empty frame, then a code) is applied. False when
// nothing was waiting.
bool sReceive(ClientStream* c) {
  void* server = zsock_resolve(c->server);
  std::lock_guard<std::mutex> hold(c->lock);
  zmq_msg_init(&c->frame);
  if (zmq_msg_recv(&c->frame, server, ZMQ_DONTWAIT) < 0) {
    zmq_msg_close(&c->frame);
    return false;
  }
  if (!zmq_msg_more(&c->frame)) {
    c->haveFrame = true;
    c->position = 0;
    return true;
  }
  // A control message: the code follows the empty frame. Anything longer is not ours.
  const bool control = zmq_msg_size(&c->frame) == 0;
  zmq_msg_close(&c->frame);
  uint8_t code = 0;
  int parts = 0;
  zmq_msg_t part;
  for (;;) {
    zmq_msg_init(&part);
    if (zmq_msg_recv(&part, server, ZMQ_DONTWAIT) < 0) {
      zmq_msg_close(&part);
      return true;
    }
    if (++parts == 1 && zmq_msg_size(&part) == 1) code = *static_cast<uint8_t*>(zmq_msg_data(&part));
    const bool more = zmq_msg_more(&part);
    zmq_msg_close(&part);
    if (!more) break;
  }
  if (control && parts == 1) {
    if (code == aSTREAM_CLIENT_MODULE_GONE) c->moduleGone = true;
    if (code == aSTREAM_CLIENT_MODULE_BACK) c->moduleGone = false;
    CLIENT_TRACE("Client control: %d\n", code);
  }
  return true;
}

void sReleaseFrame(ClientStream* c) {
  if (c->haveFrame) zmq_msg_close(&c->frame);
  c->haveFrame = false;
  c->position = 0;
}

void sRelease(ClientStream* c) {
  if (c->monitoring) zmq_socket_monitor(zsock_resolve(c->server), nullptr, 0);
  zsock_destroy(&c->monitor);
  zsock_destroy(&c->server);
  if (c->inputFd >= 0) close(c->inputFd);
  sReleaseFrame(c);
  delete c;
}

bool sDown(const ClientStream* c) { return c->serverDown || c->moduleGone; }

// Hands over what the current frame still holds, waiting for a frame when there is none:
// up to timeoutMs (negative: no limit), or until wakeFd (when >= 0) is readable. While the
// server or its module is down, waits are short and end in aErrIO.
aErr sRead(uint8_t* buffer, size_t size, size_t* count, int timeoutMs, int wakeFd, void* ref) {
  ClientStream* c = static_cast<ClientStream*>(ref);
  if (!sValid(c) || !buffer || !count || size == 0) return aErrParam;
  *count = 0;
  const uint64_t deadline = timeoutMs < 0 ? UINT64_MAX : aTime_GetMonotonicMS() + static_cast<uint64_t>(timeoutMs);
  while (!c->haveFrame) {
    const bool wasDown = sDown(c);
    // Connection news first, so a frame that follows a reconnect is read as up.
    bool news = false;
    while (c->monitoring && c->checkMonitor && (zsock_events(c->monitor) & ZMQ_POLLIN)) {
      sFromMonitor(c);
      news = true;
    }
    c->checkMonitor = false;
    const bool received = !news && sReceive(c);
    if (news || (received && !c->haveFrame)) {
      // The connection or the module changed state.
      if (sDown(c)) return aErrIO;
      // Back up: report one idle read, so the link resynchronises before it goes on.
      if (wasDown) return aErrNotReady;
      continue;
    }
    if (received) {
      if (zmq_msg_size(&c->frame) > 0) break;
      // An empty frame carries nothing to read.
      sReleaseFrame(c);
      return aErrNotReady;
    }
    const uint64_t now = aTime_GetMonotonicMS();
    long wait = deadline == UINT64_MAX ? -1 : (now >= deadline ? 0 : static_cast<long>(deadline - now));
    if (sDown(c) && (wait < 0 || wait > kDownWaitMS)) wait = kDownWaitMS;
    // The socket's own descriptor, the writers' word that input waits, the monitor, and
    // the caller's wake-up.
    pollfd items[4] = {{c->serverFd, POLLIN, 0}, {c->inputFd, POLLIN, 0}};
    nfds_t used = 2;
    const nfds_t monitor = c->monitoring ? used : 0;
    if (c->monitoring) items[used++] = {c->monitorFd, POLLIN, 0};
    const nfds_t wake = wakeFd >= 0 ? used : 0;
    if (wakeFd >= 0) items[used++] = {wakeFd, POLLIN, 0};
    const int ready = wait == 0 ? 0 : poll(items, used, static_cast<int>(wait));
    if (ready < 0 && errno != EINTR) return aErrUnknown;
    if (monitor && items[monitor].revents) c->checkMonitor = true;
    if (items[1].revents) {
      // A writer's word that input waits: taken, and the next pass receives the input.
      uint64_t signalled = 0;
      if (read(c->inputFd, &signalled, sizeof signalled) < 0) {
        // Already taken.
      }
    }
    if (ready <= 0 || (wake && items[wake].revents)) return sDown(c) ? aErrIO : aErrNotReady;
  }
  const size_t frameSize = zmq_msg_size(&c->frame);
  size_t n = frameSize - c->position;
  if (n > size) n = size;
  memcpy(buffer, static_cast<const uint8_t*>(zmq_msg_data(&c->frame)) + c->position, n);
  c->position += n;
  *count = n;
  if (c->position >= frameSize) sReleaseFrame(c);
  return aErrNone;
}

aErr sGet(uint8_t* byte, void* ref) {
  size_t n = 0;
  return sRead(byte, 1, &n, kReadWaitMS, -1, ref);
}

// Single bytes are never sent on their own: a frame is a whole packet.
aErr sPut(uint8_t, void*) { return aErrUnimplemented; }

// One frame to the server, sent by the calling thread if the socket takes it at once.
aErr sTryWrite(const uint8_t* data, size_t length, void* ref) {
  ClientStream* c = static_cast<ClientStream*>(ref);
  if (!sValid(c) || (!data && length)) return aErrParam;
  return sTrySend(c, data, length);
}

// One frame to the server. While the socket cannot take it, tries again every millisecond
// for up to kWriteWaitMS; then aErrIO.
aErr sWrite(const uint8_t* data, size_t length, void* ref) {
  ClientStream* c = static_cast<ClientStream*>(ref);
  if (!sValid(c) || (!data && length)) return aErrParam;
  const uint64_t start = aTime_GetMonotonicMS();
  for (;;) {
    const aErr err = sTrySend(c, data, length);
    if (err != aErrBusy) return err;
    if (aTime_GetMonotonicMS() - start >= kWriteWaitMS) return aErrIO;
    aTime_MSSleep(1);
  }
}

aErr sDelete(void* ref) {
  ClientStream* c = static_cast<ClientStream*>(ref);
  if (!sValid(c)) return aErrIO;
  CLIENT_TRACE("Client delete: start\n");
  sRelease(c);
  CLIENT_TRACE("Client delete: end\n");
  return aErrNone;
}

}  // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream) {
  aCzmq_Prepare();
  if (!stream) return aErrParam;
  *stream = nullptr;
  ClientStream* c = new (std::nothrow) ClientStream();
  if (!c) return aErrMemory;
  const unsigned number = ++gClientCount;
  aErr err = aErrNone;
  c->inputFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  c->server = c->inputFd >= 0 ? zsock_new(ZMQ_DEALER) : nullptr;
  if (!c->server) err = aErrMemory;
  if (err == aErrNone) {
    // Requests are only queued on a live connection, so nothing sent while the server is
    // away reaches it late; heartbeats notice a server that vanished without closing.
    zsock_set_immediate(c->server, 1);
    zsock_set_heartbeat_ivl(c->server, 1000);
    zsock_set_heartbeat_timeout(c->server, 3000);
    char endpoint[64];
    snprintf(endpoint, sizeof endpoint, "inproc://qw-client-%u-monitor", number);
    if (zmq_socket_monitor(zsock_resolve(c->server), endpoint,
                           ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED) == 0) {
      c->monitoring = true;
      c->monitor = zsock_new(ZMQ_PAIR);
      if (!c->monitor || zsock_connect(c->monitor, "%s", endpoint) != 0) err = aErrMemory;
      else c->monitorFd = zsock_fd(c->monitor);
    }
  }
  if (err == aErrNone) {
    struct in_addr a;
    a.s_addr = address;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    CLIENT_TRACE("aStream_CreateClient address: tcp://%s:%d\n", text, port);
    int rc = zsock_connect(c->server, "tcp://%s:%u", text, static_cast<unsigned>(port));
    if (rc != 0) {
      CLIENT_TRACE("Error connecting to socket: %d(rc)\n", rc);
      err = aErrConnection;
    } else {
      CLIENT_TRACE("Client connected to port: %d - rc: %d\n", port, rc);
    }
  }
  if (err == aErrNone) {
    c->serverFd = zsock_fd(c->server);
    *stream = aStream_Create(sGet, sPut, sWrite, sDelete, c);
    if (!*stream) {
      err = aErrResource;
    } else {
      aStream_SetReadProc(*stream, sRead);
      aStream_SetTryWriteProc(*stream, sTryWrite);
    }
  }
  if (err != aErrNone) {
    // The server socket may be missing; release what exists directly.
    sRelease(c);
  }
  return err;
}
