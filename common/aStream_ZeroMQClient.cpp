#include "aStream_ZeroMQClient.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "aDebug.h"
#include "aStream_internal.h"
#include "aTime.h"
#include "zSysInterrupt.h"

#define CLIENT_TRACE(...) aDEBUG_PRINTF(aDEBUG_CLIENT, __VA_ARGS__)

namespace {

constexpr int kReadWaitMS = 1000;
constexpr int kDownWaitMS = 100;    // how long a read waits for news while the server is down
constexpr int kSendAttempts = 100;  // hand-offs that fail are retried every millisecond

// Codes the client broker adds on the incoming pair for what it learns from the socket
// monitor; the server's own codes (aSTREAM_CLIENT_*) travel the same way.
enum : uint8_t {
  kServerDown = 0x81,
  kServerUp = 0x82,
};

std::atomic<unsigned> gClientCount{0};

// Threads that own each member: the engine's reader (get), the engine's writer (write) and
// the client broker. Every ZeroMQ socket belongs to exactly one of them; the in-process
// pairs carry frames between them, so nothing here is locked.
struct ClientStream {
  zsock_t* server = nullptr;    // broker: DEALER connected to the server's frontend
  zsock_t* monitor = nullptr;   // broker: connection events of the server socket
  zsock_t* outEntry = nullptr;  // writer: bound end of the outgoing pair
  zsock_t* outExit = nullptr;   // broker
  zsock_t* inExit = nullptr;    // reader: bound end of the incoming pair
  zsock_t* inEntry = nullptr;   // broker
  zactor_t* broker = nullptr;
  // Set by the broker as it ends. Its owner reads it after the broker's final signal: that
  // signal travels through ZeroMQ, which the thread sanitizer cannot follow.
  std::atomic<bool> brokerExited{false};
  bool monitoring = false;
  // Reader thread only.
  zmq_msg_t frame;
  bool haveFrame = false;
  size_t position = 0;
  bool serverDown = false;
  bool moduleGone = false;
};

bool sValid(const ClientStream* c) { return c && c->server; }

// Sends one message part without blocking; a full pipe is retried briefly.
bool sSendRetrying(void* socket, const void* data, size_t size, int flags, const char* what) {
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    if (zmq_send(socket, data, size, flags | ZMQ_DONTWAIT) >= 0) return true;
    CLIENT_TRACE("%s: %d\n", what, zmq_errno());
    aTime_MSSleep(1);
  }
  return false;
}

void sSendControl(ClientStream* c, uint8_t code) {
  void* in = zsock_resolve(c->inEntry);
  if (sSendRetrying(in, "", 0, ZMQ_SNDMORE, "Client send error Frontend->incomming"))
    sSendRetrying(in, &code, 1, 0, "Client send error Frontend->incomming");
}

// A message from the server: one frame of data, or an empty frame and a control code.
void sFromServer(ClientStream* c) {
  void* server = zsock_resolve(c->server);
  zmq_msg_t part;
  zmq_msg_init(&part);
  if (zmq_msg_recv(&part, server, ZMQ_DONTWAIT) < 0) {
    zmq_msg_close(&part);
    return;
  }
  if (!zmq_msg_more(&part)) {
    bool sent = false;
    for (int attempt = 0; attempt < kSendAttempts && !sent; ++attempt) {
      sent = zmq_msg_send(&part, zsock_resolve(c->inEntry), ZMQ_DONTWAIT) >= 0;
      if (!sent) {
        CLIENT_TRACE("Client send error Frontend->incomming: %d\n", zmq_errno());
        aTime_MSSleep(1);
      }
    }
    zmq_msg_close(&part);
    return;
  }
  // A control message: the code follows the empty frame. Anything longer is not ours.
  bool control = zmq_msg_size(&part) == 0;
  zmq_msg_close(&part);
  uint8_t code = 0;
  int parts = 0;
  do {
    zmq_msg_init(&part);
    if (zmq_msg_recv(&part, server, ZMQ_DONTWAIT) < 0) {
      zmq_msg_close(&part);
      return;
    }
    if (++parts == 1 && zmq_msg_size(&part) == 1) code = *static_cast<uint8_t*>(zmq_msg_data(&part));
    bool more = zmq_msg_more(&part);
    zmq_msg_close(&part);
    if (!more) break;
  } while (true);
  if (control && parts == 1 && (code == aSTREAM_CLIENT_MODULE_GONE || code == aSTREAM_CLIENT_MODULE_BACK))
    sSendControl(c, code);
}

// Moves one frame from the engine's writer towards the server. A frame the server socket
// cannot take now stays pending (and nothing more is read from the writer) until it can:
// a long run of packets must not lose frames in the middle.
void sToServer(ClientStream* c, zmq_msg_t* pending, bool* havePending) {
  if (!*havePending) {
    zmq_msg_init(pending);
    if (zmq_msg_recv(pending, zsock_resolve(c->outExit), ZMQ_DONTWAIT) < 0) {
      zmq_msg_close(pending);
      return;
    }
    *havePending = true;
  }
  if (zmq_msg_send(pending, zsock_resolve(c->server), ZMQ_DONTWAIT) >= 0) {
    *havePending = false;  // the message now belongs to ZeroMQ
    return;
  }
  if (zmq_errno() != EAGAIN) {
    CLIENT_TRACE("Client send error Frontend->client: %d\n", zmq_errno());
    zmq_msg_close(pending);
    *havePending = false;
  }
}

// Tells the reader when the connection to the server comes and goes; true while connected.
void sFromMonitor(ClientStream* c, bool* connected) {
  zmsg_t* event = zmsg_recv(c->monitor);
  if (!event) return;
  zframe_t* head = zmsg_first(event);
  if (head && zframe_size(head) >= 2) {
    uint16_t id = 0;
    memcpy(&id, zframe_data(head), sizeof id);
    if (id == ZMQ_EVENT_DISCONNECTED) {
      *connected = false;
      sSendControl(c, kServerDown);
    }
    if (id == ZMQ_EVENT_CONNECTED) {
      *connected = true;
      sSendControl(c, kServerUp);
    }
  }
  zmsg_destroy(&event);
}

// The client broker moves frames between the in-process pairs and the server socket.
void sBrokerTask(zsock_t* pipe, void* arg) {
  ClientStream* c = static_cast<ClientStream*>(arg);
  zsock_signal(pipe, 0);
  zmq_msg_t pending;
  bool havePending = false;
  // While there is no connection to the server (frames are not queued then), a pending
  // frame is given up after a read time-out: its request has timed out anyway. On a live
  // connection it waits for the server to take it.
  uint64_t pendingSince = 0;
  bool connected = !c->monitoring;
  for (;;) {
    zmq_pollitem_t items[4] = {
        {zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
        {zsock_resolve(c->server), 0, static_cast<short>(ZMQ_POLLIN | (havePending ? ZMQ_POLLOUT : 0)), 0},
        {zsock_resolve(c->outExit), 0, static_cast<short>(havePending ? 0 : ZMQ_POLLIN), 0},
        {c->monitoring ? zsock_resolve(c->monitor) : nullptr, 0, ZMQ_POLLIN, 0},
    };
    const int count = c->monitoring ? 4 : 3;
    int ready = zmq_poll(items, count, havePending ? 100 : kReadWaitMS);
    zSysInterruptHandler_process();
    if (ready < 0 || zsys_interrupted || (items[0].revents & ZMQ_POLLIN)) break;
    if (items[1].revents & ZMQ_POLLIN) sFromServer(c);
    if ((items[1].revents & ZMQ_POLLOUT) || (items[2].revents & ZMQ_POLLIN)) {
      sToServer(c, &pending, &havePending);
      pendingSince = havePending ? (pendingSince ? pendingSince : aTime_GetMonotonicMS()) : 0;
    }
    if (count == 4 && (items[3].revents & ZMQ_POLLIN)) sFromMonitor(c, &connected);
    if (havePending && !connected && pendingSince && aTime_GetMonotonicMS() - pendingSince > kReadWaitMS) {
      CLIENT_TRACE("Client send error Frontend->client: %d\n", EAGAIN);
      zmq_msg_close(&pending);
      havePending = false;
      pendingSince = 0;
    }
  }
  if (havePending) zmq_msg_close(&pending);
  CLIENT_TRACE("Client task exit\n");
  c->brokerExited.store(true, std::memory_order_release);
}

void sReleaseFrame(ClientStream* c) {
  if (c->haveFrame) zmq_msg_close(&c->frame);
  c->haveFrame = false;
  c->position = 0;
}

void sRelease(ClientStream* c) {
  if (c->broker) {
    zactor_destroy(&c->broker);
    (void)c->brokerExited.load(std::memory_order_acquire);
  }
  if (c->monitoring) zmq_socket_monitor(zsock_resolve(c->server), nullptr, 0);
  zsock_destroy(&c->monitor);
  zsock_destroy(&c->server);
  zsock_destroy(&c->inExit);
  zsock_destroy(&c->outEntry);
  zsock_destroy(&c->inEntry);
  zsock_destroy(&c->outExit);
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
  void* in = zsock_resolve(c->inExit);
  const uint64_t deadline = timeoutMs < 0 ? UINT64_MAX : aTime_GetMonotonicMS() + static_cast<uint64_t>(timeoutMs);
  while (!c->haveFrame) {
    const uint64_t now = aTime_GetMonotonicMS();
    long wait = deadline == UINT64_MAX ? -1 : (now >= deadline ? 0 : static_cast<long>(deadline - now));
    if (sDown(c) && (wait < 0 || wait > kDownWaitMS)) wait = kDownWaitMS;
    zmq_pollitem_t items[2] = {{in, 0, ZMQ_POLLIN, 0}, {nullptr, wakeFd, ZMQ_POLLIN, 0}};
    int ready = zmq_poll(items, wakeFd >= 0 ? 2 : 1, wait);
    zSysInterruptHandler_process();
    if (ready < 0 && zmq_errno() != EINTR) return aErrUnknown;
    if (ready <= 0 || !(items[0].revents & ZMQ_POLLIN)) return sDown(c) ? aErrIO : aErrNotReady;
    zmq_msg_init(&c->frame);
    if (zmq_msg_recv(&c->frame, in, 0) < 0) {
      zmq_msg_close(&c->frame);
      return aErrIO;
    }
    if (zmq_msg_more(&c->frame)) {
      // Control: an empty frame, then the code.
      zmq_msg_close(&c->frame);
      uint8_t code = 0;
      if (zmq_recv(in, &code, 1, 0) < 0) return aErrIO;
      const bool wasDown = sDown(c);
      if (code == kServerDown) c->serverDown = true;
      if (code == kServerUp) c->serverDown = false;
      if (code == aSTREAM_CLIENT_MODULE_GONE) c->moduleGone = true;
      if (code == aSTREAM_CLIENT_MODULE_BACK) c->moduleGone = false;
      CLIENT_TRACE("Client control: %d\n", code);
      if (sDown(c)) return aErrIO;
      // Back up: report one idle read, so the link resynchronises before it goes on.
      if (wasDown) return aErrNotReady;
      continue;
    }
    if (zmq_msg_size(&c->frame) == 0) {
      // An empty frame carries nothing to read.
      zmq_msg_close(&c->frame);
      return aErrNotReady;
    }
    c->haveFrame = true;
    c->position = 0;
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

aErr sWrite(const uint8_t* data, size_t length, void* ref) {
  ClientStream* c = static_cast<ClientStream*>(ref);
  if (!sValid(c) || (!data && length)) return aErrParam;
  if (!sSendRetrying(zsock_resolve(c->outEntry), data, length, 0, "--Client send error outgoing->frontend"))
    return aErrIO;
  return aErrNone;
}

aErr sDelete(void* ref) {
  ClientStream* c = static_cast<ClientStream*>(ref);
  if (!sValid(c)) return aErrIO;
  CLIENT_TRACE("Client delete: start\n");
  sRelease(c);
  CLIENT_TRACE("Client delete: end\n");
  return aErrNone;
}

// Binds a fresh in-process endpoint on `bound` and connects `connected` to it.
aErr sMakePair(zsock_t** bound, zsock_t** connected, unsigned number, const char* name) {
  *bound = zsock_new(ZMQ_DEALER);
  *connected = zsock_new(ZMQ_DEALER);
  if (!*bound || !*connected) return aErrMemory;
  char endpoint[64];
  snprintf(endpoint, sizeof endpoint, "inproc://qw-client-%u-%s", number, name);
  if (zsock_bind(*bound, "%s", endpoint) != 0 || zsock_connect(*connected, "%s", endpoint) != 0) {
    CLIENT_TRACE("client: %s connecting fail\n", name);
    return aErrConnection;
  }
  CLIENT_TRACE("%s connected to %s\n", name, endpoint);
  return aErrNone;
}

}  // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream) {
  if (!stream) return aErrParam;
  *stream = nullptr;
  ClientStream* c = new (std::nothrow) ClientStream();
  if (!c) return aErrMemory;
  const unsigned number = ++gClientCount;
  aErr err = sMakePair(&c->outEntry, &c->outExit, number, "outgoing");
  if (err == aErrNone) err = sMakePair(&c->inExit, &c->inEntry, number, "incoming");
  if (err == aErrNone) {
    c->server = zsock_new(ZMQ_DEALER);
    if (!c->server) err = aErrMemory;
  }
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
    c->broker = zactor_new(sBrokerTask, c);
    if (!c->broker) err = aErrResource;
  }
  if (err == aErrNone) {
    *stream = aStream_Create(sGet, sPut, sWrite, sDelete, c);
    if (!*stream) err = aErrResource;
    else aStream_SetReadProc(*stream, sRead);
  }
  if (err != aErrNone) {
    // The server socket may be missing; release what exists directly.
    sRelease(c);
  }
  return err;
}
