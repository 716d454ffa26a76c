// The sharing server's broker: one thread that owns the frontend (the clients' ROUTER), the
// broker's end of the pair from the packet filter and the discovery sockets, and feeds the
// module its requests one at a time. What it knows of requests and clients lives in an
// aServerBook; here is only what it does with sockets and the direct link.

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "aLink.h"
#include "aLinkTable_internal.h"
#include "aServerBook.h"
#include "aServerWire.h"
#include "aServer_internal.h"
#include "aStream_ZeroMQClient.h"
#include "aTime.h"

namespace {

constexpr uint32_t kReplyWaitMS = 2000;    // how long the module has to answer a request
constexpr uint64_t kStoppedGraceMS = 100;  // see sRequestDone
constexpr int kBrokerWakeMS = 100;         // the broker's longest sleep
constexpr uint32_t kMaxOutgoing = 200;     // packets queued towards the module at once
constexpr uint64_t kModuleGoneAfterMS = 500;  // the direct link must be down this long
constexpr int kSlice = 100;  // messages read from one source before the others get a turn

struct Broker {
  aServer* s;
  aServerBook book;
  bool moduleGone = false;
  uint64_t downSince = 0;
  uint64_t beaconSince = 0;  // when the current beacon answer began; 0: none
};


// Sends [client, parts...] through the frontend without blocking. A client the frontend no
// longer knows (its connection is gone) is forgotten everywhere.
void sToClient(Broker& b, const std::string& client, const std::vector<std::string>& parts,
               const char* failure) {
  std::vector<std::string> all;
  all.reserve(parts.size() + 1);
  all.push_back(client);
  all.insert(all.end(), parts.begin(), parts.end());
  if (aServer_SendParts(b.s->frontend, all)) return;
  const int err = zmq_errno();
  SERVER_TRACE("%s: %d\n", failure, err);
  if (err == EHOSTUNREACH) b.book.forget(client);
}

void sControl(Broker& b, const std::string& client, uint8_t code) {
  sToClient(b, client, {std::string(), std::string(1, static_cast<char>(code))}, "failed to send control");
}

// One message from a client: [identity, frame of packets].
void sFrontend(Broker& b) {
  zmsg_t* msg = zmsg_recv(b.s->frontend);
  if (!msg) return;
  zframe_t* id = zmsg_first(msg);
  zframe_t* body = zmsg_next(msg);
  if (id && body && zmsg_size(msg) == 2) {
    const std::string client(reinterpret_cast<const char*>(zframe_data(id)), zframe_size(id));
    const uint64_t now = aTime_GetMonotonicMS();
    b.book.heard(client, now);
    if (b.moduleGone) {
      sControl(b, client, aSTREAM_CLIENT_MODULE_GONE);
    } else {
      // A frame may hold several packets (a client writing pooled); each counts alone.
      std::vector<aPacket> packets;
      aServerWire_Parse(zframe_data(body), zframe_size(body), &packets);
      for (const aPacket& p : packets) b.book.clientPacket(client, p, now);
    }
  }
  zmsg_destroy(&msg);
}

// Copies the buffered stream samples, as one batch, to every subscriber.
void sFanOutStream(Broker& b, bool force) {
  const std::string batch = b.s->capture.takeStream(force, aTime_GetMonotonicMS());
  if (batch.empty()) return;
  const std::vector<std::string> subscribers = b.book.subscribers();
  for (const auto& id : subscribers) sToClient(b, id, {batch}, "failed to send id");
}

// One note from the packet filter: a request's replies, or a stream batch that is due.
void sFilterNote(Broker& b) {
  zmsg_t* msg = zmsg_recv(b.s->fromFilter);
  if (!msg) return;
  uint8_t kind = 0;
  uint32_t number = 0;
  zframe_t* body = nullptr;
  if (aServer_ReadNoteHeader(zmsg_first(msg), &kind, &number)) {
    if (kind == aSERVER_NOTE_STREAM) {
      sFanOutStream(b, true);
    } else if (kind == aSERVER_NOTE_REPLIES && (body = zmsg_next(msg)) != nullptr) {
      // All replies to one request travel as one frame: the client reads packets from the
      // bytes in order, and a long run cannot overflow the client's queue half-way.
      const std::optional<std::string> client = b.book.outcome(number, true);
      if (client)
        sToClient(b, *client, {std::string(reinterpret_cast<const char*>(zframe_data(body)), zframe_size(body))},
                  "failed to send a reply");
    }
  }
  zmsg_destroy(&msg);
}

// A command from the server's owner: FLUSH forgets every waiting client; anything else
// (CZMQ's termination command) ends the broker. True to go on.
bool sCommand(Broker& b, zsock_t* pipe) {
  char* command = zstr_recv(pipe);
  const bool flush = command && strcmp(command, "FLUSH") == 0;
  zstr_free(&command);
  if (!flush) {
    SERVER_TRACE("pre exit 1\n");
    return false;
  }
  SERVER_TRACE("Flushing FIFO\n");
  b.book.flush();
  b.s->capture.forget();
  return true;
}

// Starts the front request: whatever the module sent since the last one (a reply that came
// too late) belongs to nobody now and must not be taken for this one's reply, and the
// filter looks for this one's reply from before its first packet goes out.
void sStartRequest(Broker& b) {
  b.book.start();
  const uint32_t stale = aLink_DrainPackets(b.s->directLinkId, aPacket_MatchAll, nullptr);
  if (stale) SERVER_TRACE("Dropped %u late packets\n", stale);
  const aServerRequest& r = *b.book.front();
  if (r.expect && !r.failed) b.s->capture.expect(r.number, r.packets[0]);
}

// Queues the front request's packets on the direct link, the caller's thread writing them
// where the link allows. A long run (a byte-array set) goes on as the link's queue has room,
// so the broker does not sit in a put waiting for it, or regardless once the queue has had
// none for kReplyWaitMS; a put the full queue still refuses fails the request.
void sSendRequest(Broker& b) {
  aServerRequest& r = *b.book.front();
  const uint32_t link = b.s->directLinkId;
  while (r.sent < r.packets.size() && !r.failed) {
    const uint64_t now = aTime_GetMonotonicMS();
    if (aLink_GetOutgoingLength(link) > kMaxOutgoing && !b.s->stopping) {
      if (!r.fullSince) r.fullSince = now;
      if (now - r.fullSince < kReplyWaitMS) return;
    }
    r.fullSince = 0;
    const aPacket& packet = r.packets[r.sent];
    const aErr err = aLink_PutPacket(link, &packet);
    if (err != aErrNone) {
      aServerWire_TracePacket(&packet);
      SERVER_TRACE("Failed to PUT packet: err: %d\n", err);
      r.failed = true;
      break;
    }
    ++r.sent;
  }
  if (!r.deadline) r.deadline = aTime_GetMonotonicMS() + kReplyWaitMS;
}

// Whether the front request is over: every packet is out and its reply came or will not
// come. A reply that does not come in time (or cannot, the direct link having stopped) is
// withdrawn from the filter, and its client gets nothing.
bool sRequestDone(Broker& b) {
  aServerRequest& r = *b.book.front();
  if (r.sent < r.packets.size() && !r.failed) return false;
  if (!r.expect || r.answered) return true;
  const uint64_t now = aTime_GetMonotonicMS();
  // A direct link that is not running cannot bring a reply; one that stopped only for a
  // moment (resynchronising) gets a short grace first.
  const bool stopped = now + kReplyWaitMS >= r.deadline + kStoppedGraceMS &&
                       aLink_GetStatus(b.s->directLinkId) != aLinkStatusRunning;
  const bool hopeless = r.failed || b.s->stopping || stopped;
  if (!hopeless && now < r.deadline) return false;
  // Not withdrawn: the filter has just handed the reply over, and it is on its way unless
  // it got lost, which the next deadline settles.
  if (!b.s->capture.withdraw(r.number) && now < r.deadline + kReplyWaitMS) return false;
  if (!r.failed) SERVER_TRACE("Failed to AWAIT packet\n");
  b.book.outcome(r.number, false);
  return true;
}

// Moves the requests along: sends the front one, and once it is over starts the next.
void sPumpRequests(Broker& b) {
  while (b.book.front()) {
    if (!b.book.started()) sStartRequest(b);
    sSendRequest(b);
    if (!sRequestDone(b)) return;
    b.book.finish();
  }
}

// How long the broker may sleep: briefly while a long run waits for room on the link's
// queue, until the reply's deadline while one is owed.
int sBrokerWait(Broker& b) {
  const aServerRequest* r = b.book.front();
  if (!r || !b.book.started()) return kBrokerWakeMS;
  if (r->sent < r->packets.size() && !r->failed) return 1;
  const uint64_t now = aTime_GetMonotonicMS();
  const uint64_t until = r->deadline > now ? r->deadline - now + 1 : 1;
  return until < uint64_t(kBrokerWakeMS) ? int(until) : kBrokerWakeMS;
}

// Tells every client when the module leaves (the direct link stops running for a while)
// and when it is back, so their links report it instead of timing out request by request.
void sWatchModule(Broker& b) {
  const uint64_t now = aTime_GetMonotonicMS();
  const bool running = aLink_GetStatus(b.s->directLinkId) == aLinkStatusRunning;
  if (running) b.downSince = 0;
  if (!running && b.downSince == 0) b.downSince = now;
  const bool gone = !running && now - b.downSince >= kModuleGoneAfterMS;
  const std::vector<std::string> ids = b.book.activeClients(now);
  if (gone == b.moduleGone) return;
  b.moduleGone = gone;
  SERVER_TRACE("Module %s\n", gone ? "gone" : "back");
  for (const auto& id : ids) sControl(b, id, gone ? aSTREAM_CLIENT_MODULE_GONE : aSTREAM_CLIENT_MODULE_BACK);
}

// Whether a ZeroMQ socket (or actor) has a message waiting.
bool sReadable(void* socket) {
  int events = 0;
  size_t size = sizeof events;
  return zmq_getsockopt(zsock_resolve(socket), ZMQ_EVENTS, &events, &size) == 0 && (events & ZMQ_POLLIN);
}

enum Source { kPipe, kFrontend, kFilter, kDiscovery, kSources };

// Reads what one source has waiting, kSlice messages at most, so that a burst (a long run
// of packets) does not hold up the others. True when the slice ran out; *stop when the
// broker is to end.
bool sServe(Broker& b, zsock_t* pipe, int source, bool* stop) {
  for (int handled = 0; handled < kSlice; ++handled) {
    if (source == kPipe) {
      if (!sReadable(pipe)) return false;
      if (!sCommand(b, pipe)) {
        *stop = true;
        return false;
      }
    } else if (source == kFrontend) {
      if (!sReadable(b.s->frontend)) return false;
      sFrontend(b);
    } else if (source == kFilter) {
      if (!sReadable(b.s->fromFilter)) return false;
      sFilterNote(b);
    } else if (b.s->beacon) {
      if (!sReadable(b.s->beacon)) return false;
      aServer_HearBeacon(b.s, &b.beaconSince);
    } else if (!aServer_AnswerProbe(b.s)) {
      return false;
    }
  }
  return true;
}

}  // namespace

void aServer_BrokerTask(zsock_t* pipe, void* arg) {
  Broker b;
  b.s = static_cast<aServer*>(arg);
  SERVER_TRACE("broker create\n");
  zmq_pollitem_t items[kSources] = {
      {zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
      {zsock_resolve(b.s->frontend), 0, ZMQ_POLLIN, 0},
      {zsock_resolve(b.s->fromFilter), 0, ZMQ_POLLIN, 0},
      {b.s->beacon ? zsock_resolve(b.s->beacon) : nullptr, b.s->slot, ZMQ_POLLIN, 0},
  };
  const int count = b.s->beacon || b.s->slot >= 0 ? kSources : kDiscovery;
  zsock_signal(pipe, 0);
  bool stop = false;
  bool more = false;
  while (!stop) {
    // zmq_poll also reports messages that wait without a fresh notification (a send on a
    // socket may take that notification), so nothing waiting is missed.
    const int ready = zmq_poll(items, count, more ? 0 : sBrokerWait(b));
    if (ready < 0 && zmq_errno() != EINTR) break;
    more = false;
    for (int i = 0; ready > 0 && i < count && !stop; ++i)
      if (items[i].revents & ZMQ_POLLIN) more = sServe(b, pipe, i, &stop) || more;
    if (stop) break;
    sPumpRequests(b);
    if (b.s->beacon) aServer_SilenceBeacon(b.s, &b.beaconSince, aTime_GetMonotonicMS());
    sFanOutStream(b, false);
    sWatchModule(b);
  }
  SERVER_TRACE("broker task exit\n");
  b.s->actorsExited.fetch_add(1, std::memory_order_release);
}
