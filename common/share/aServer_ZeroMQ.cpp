#include "aServer_ZeroMQ.h"

#include <arpa/inet.h>
#include <poll.h>
#include <czmq.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "aBeaconInterface_internal.h"
#include "aCzmq.h"
#include "aDebug.h"
#include "aDiscovery.h"
#include "aDiscovery_internal.h"
#include "aLink.h"
#include "aLinkTable_internal.h"
#include "aMulticast.h"
#include "aPacket.h"
#include "aStream_ZeroMQClient.h"
#include "aTime.h"
#include "aUEI.h"

#define SERVER_TRACE(...) aDEBUG_PRINTF(aDEBUG_SERVER, __VA_ARGS__)

namespace {

constexpr uint16_t kServerMarker = 0x5E4E;
constexpr uint32_t kReplyWaitMS = 2000;      // how long the module has to answer a request
constexpr uint64_t kStoppedGraceMS = 100;    // see sRequestDone
constexpr int kBrokerWakeMS = 100;           // the broker's poll period
constexpr uint32_t kMaxOutgoing = 200;       // packets queued towards the module at once
constexpr size_t kMaxRequests = 1000;        // requests waiting for the module at once
constexpr int kPoolTTL = 2000;               // UEI packets a pending byte-array set survives
constexpr size_t kStreamBufferSize = 4096;
constexpr size_t kStreamFlushFill = 4065;    // a batch leaves once more than this is waiting
constexpr uint64_t kStreamMaxAgeMS = 100;    // ...or once its oldest sample is this old
constexpr uint64_t kModuleGoneAfterMS = 500; // the direct link must be down this long
constexpr uint64_t kClientForgetMS = 60000;  // idle clients drop out of the broadcast list
constexpr uint64_t kGaveUpGapMS = 900;       // see sGaveUp (a Link waits 1000 ms for a reply)
constexpr uint8_t kStreamEnableOption = 0x81;
constexpr uint8_t cmdSTREAM = 93;
constexpr uint64_t kBeaconAnswerMS = 2000;   // how long a server answers one beacon probe
constexpr int kBeaconIntervalMS = 100;
constexpr int kMaxInterfaces = 50;

// What becomes of a request. Replies travel from the direct link's reader to the broker on
// an in-process pair as a 5-byte header frame (the outcome and the request's 32-bit number)
// and one frame of reply packets, so a reply can never be mistaken for anything else
// whatever its size.
enum : uint8_t {
  kOutcomeReplies = 3,    // the reply packets follow
  kOutcomeDropped = 4,    // no reply (or the request could not be queued)
  kOutcomeDelivered = 5,  // the reader sent the replies to the client itself; the send's
                          // error number follows (empty frame: sent)
};

std::atomic<unsigned> gServerCount{0};

}  // namespace

struct aServer {
  uint16_t marker;
  uint32_t directLinkId;
  uint32_t serialNumber;
  linkType serverType;
  bool localOnly;
  uint32_t interfaceAddress;  // network byte order
  uint32_t hostAddress;       // network byte order; what discovery answers carry
  std::atomic<uint8_t> model;
  std::atomic<uint8_t> moduleAddress;
  unsigned number;  // names the in-process endpoints

  zactor_t* broker;
  zactor_t* discovery;  // multicast task (on the loopback interface)
  zactor_t* beacon;     // beacon actor (on a network interface); the broker talks to it
  uint16_t frontendPort;
  zsock_t* frontend;           // broker, and the direct link's reader for replies
  // Serialises every use of the frontend. Nothing else is locked while it is held.
  std::mutex frontendMutex;
  zsock_t* streamingSender;    // direct link's reader (wake-ups only)
  zsock_t* streamingReceiver;  // broker
  zsock_t* replySender;        // direct link's reader
  zsock_t* replyReceiver;      // broker
  std::atomic<bool> stopping;
  // Each actor adds one as it ends. Its owner reads it after the actor's final signal: that
  // signal travels through ZeroMQ, which the thread sanitizer cannot follow.
  std::atomic<int> actorsExited;
  bool filterInstalled;

  // Stream samples waiting to be copied to the subscribers. The direct link's reader
  // appends (inside the packet filter), the broker takes; the lock is taken after
  // the link's filter mutex and nothing else is locked while it is held.
  std::mutex streamMutex;
  uint8_t streamBuffer[kStreamBufferSize];
  uint16_t streamFill;
  uint64_t streamSince;  // when the oldest buffered sample arrived

  // The request whose reply the module owes, if any. The broker starts it; the direct link's
  // reader (inside the packet filter) collects the packets that answer it and hands
  // them to the broker. Nothing else is locked while the lock is held.
  std::mutex replyMutex;
  bool awaiting;
  uint32_t awaitNumber;
  aPacket awaitRequest;
  std::string awaitReplies;
  std::string awaitClient;
  uint64_t awaitSince;  // when the request reached the server
};

namespace {

bool sValid(const aServer* s) { return s && s->marker == kServerMarker; }

void sTracePacket(const aPacket* p) {
  if (!aDebug_On(aDEBUG_SERVER)) return;
  if (p->length < 2) {
    SERVER_TRACE("Weird Packet: Address: %d, Size: %d\n", p->address, p->length);
    return;
  }
  SERVER_TRACE("Address: %d, Size: %d Data: ", p->address, p->length);
  for (int i = 0; i < p->length; ++i) SERVER_TRACE("0x%X ", p->data[i]);
  SERVER_TRACE("\n");
}

// A packet's wire image: address, length, data.
std::string sWire(const aPacket* p) {
  std::string w(2 + p->length, '\0');
  w[0] = static_cast<char>(p->address);
  w[1] = static_cast<char>(p->length);
  memcpy(&w[2], p->data, p->length);
  return w;
}

// Splits a frame into the packets it holds, back to back. False (and nothing usable after
// the last whole packet) when the bytes are not packets.
bool sParsePackets(const uint8_t* bytes, size_t size, std::vector<aPacket>* out) {
  size_t at = 0;
  while (at < size) {
    if (size - at < 2 || bytes[at + 1] > aPACKET_MAX_DATA || size - at - 2 < bytes[at + 1]) {
      SERVER_TRACE("Bad content packet: dSize: %d\n", static_cast<int>(size - at));
      return false;
    }
    aPacket p{};
    p.marker = aPACKET_MARKER;
    p.address = bytes[at];
    p.length = bytes[at + 1];
    p.count = static_cast<uint8_t>(p.length + 2);
    memcpy(p.data, bytes + at + 2, p.length);
    out->push_back(p);
    at += 2u + p.length;
  }
  return size > 0;
}

bool sIsUEI(const aPacket& p) { return p.length >= 3 && aUEI_isUEIPayload(&p); }

// A full byte-array packet with more to follow: the module answers only the last one.
bool sContinues(const aPacket& p) {
  return sIsUEI(p) && aUEI_getBytesFullPacket(&p) && aUEI_getBytesContinue(&p);
}

bool sIsHeartbeat(const aPacket* p) { return p->length == 2 && p->data[0] == 0; }

std::string sHeader(uint8_t kind, uint32_t number) {
  std::string h(5, '\0');
  h[0] = static_cast<char>(kind);
  memcpy(&h[1], &number, 4);
  return h;
}

bool sReadHeader(zframe_t* f, uint8_t* kind, uint32_t* number) {
  if (!f || zframe_size(f) != 5) return false;
  *kind = zframe_data(f)[0];
  memcpy(number, zframe_data(f) + 1, 4);
  return true;
}

// Sends the parts as one message without blocking: all of it or nothing.
bool sSendParts(zsock_t* socket, const std::vector<std::string>& parts) {
  void* h = zsock_resolve(socket);
  for (size_t i = 0; i < parts.size(); ++i) {
    int flags = ZMQ_DONTWAIT | (i + 1 < parts.size() ? ZMQ_SNDMORE : 0);
    if (zmq_send(h, parts[i].data(), parts[i].size(), flags) < 0) return false;
  }
  return true;
}

linkSpec sNetworkSpec(const aServer* s) {
  linkSpec spec;
  memset(&spec, 0, sizeof spec);
  spec.type = s->serverType;
  spec.serialNumber = s->serialNumber;
  spec.module = s->moduleAddress;
  spec.model = s->model;
  spec.ipAddress = s->hostAddress;
  spec.port = s->frontendPort;
  aDEBUG_PRINTF(aDEBUG_BEACON, "Creating Network Spec: Address: %d, Port: %d\n", spec.ipAddress, spec.port);
  return spec;
}

// ---------------------------------------------------------------------------------------
// Runs for every packet the direct link receives, on whichever thread reads the link (its
// reader thread, or a caller of the link waiting for a packet), one packet at a time under
// the link's filter lock, which also hands the reader's sockets safely from thread to thread:
// stream samples are buffered for the subscribers, and the packets that answer the request
// in progress go straight to the broker.

// Whether a packet from the module can be the reply to the request: a typed message
// answers with the same command, option code and index, any other command with the same
// command byte, the presence request with an empty packet. A late reply to an earlier,
// abandoned request fails this and is dropped instead of reaching the wrong client.
bool sAnswers(const aPacket& request, const aPacket* reply) {
  if (request.address == aLinkPresenceAddress) return reply->length == 0;
  if (reply->address != request.address) return false;
  if (request.length == 0) return true;
  if (reply->length == 0 || reply->data[0] != request.data[0]) return false;
  if (!sIsUEI(request)) return true;
  return reply->length >= 3 && (reply->data[1] & 0x3F) == (request.data[1] & 0x3F) &&
         (reply->data[2] & 0x1F) == (request.data[2] & 0x1F);
}

// Takes the packet when it answers the request in progress. The replies to one request are
// collected until the last (a byte-array get answers with a run) and then handed over
// together. Heartbeats are the link's own business.
//
// A reply that comes well within the time a client waits goes straight to its client (the
// client cannot have given up on it yet), and the broker is told afterwards; a later one
// goes through the broker, which knows whether its client has since asked again.
bool sTakeReply(aServer* s, const aPacket* p) {
  if (sIsHeartbeat(p)) return false;
  std::string replies;
  std::string client;
  uint32_t number = 0;
  bool direct = false;
  {
    std::lock_guard<std::mutex> lock(s->replyMutex);
    if (!s->awaiting || !sAnswers(s->awaitRequest, p)) return false;
    s->awaitReplies += sWire(p);
    if (sContinues(*p)) return true;
    s->awaiting = false;
    replies.swap(s->awaitReplies);
    number = s->awaitNumber;
    direct = aTime_GetMonotonicMS() - s->awaitSince < kGaveUpGapMS;
    if (direct) client = s->awaitClient;
  }
  std::vector<std::string> note{sHeader(kOutcomeReplies, number), replies};
  if (direct) {
    int err = 0;
    {
      std::lock_guard<std::mutex> lock(s->frontendMutex);
      if (!sSendParts(s->frontend, {client, replies})) err = zmq_errno();
    }
    note = {sHeader(kOutcomeDelivered, number), err ? std::string(reinterpret_cast<const char*>(&err), sizeof err) : std::string()};
  }
  if (!sSendParts(s->replySender, note)) SERVER_TRACE("Failed to hand a reply to the broker: %d\n", zmq_errno());
  return true;
}

bool sStreamingPacketFilter(const aPacket* p, void* ref) {
  aServer* s = static_cast<aServer*>(ref);
  bool consumed = false;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(s->streamMutex);
    if (aUEI_isStreamPacket(p)) {
      const size_t n = 2u + p->length;
      if (s->streamFill + n <= kStreamBufferSize) {
        if (s->streamFill == 0) s->streamSince = aTime_GetMonotonicMS();
        s->streamBuffer[s->streamFill] = p->address;
        s->streamBuffer[s->streamFill + 1] = p->length;
        memcpy(s->streamBuffer + s->streamFill + 2, p->data, p->length);
        s->streamFill = static_cast<uint16_t>(s->streamFill + n);
      }
      consumed = true;
    }
    wake = s->streamFill > 0 && (sIsHeartbeat(p) || s->streamFill > kStreamFlushFill);
  }
  // Only a wake-up travels on the pair; the broker takes the buffer itself.
  if (wake) zmq_send(zsock_resolve(s->streamingSender), "", 0, ZMQ_DONTWAIT);
  return consumed || sTakeReply(s, p);
}

bool sMatchAll(const aPacket*, void*) { return true; }

// ---------------------------------------------------------------------------------------
// Broker: owns the frontend, the receiving ends of the reply and streaming pairs, and the
// requests for the module.

struct Pool {
  std::string client;
  int ttl = kPoolTTL;
  uint8_t lastSequence = 0;
  aPacket first{};                 // what the set's packets have in common
  std::vector<aPacket> packets;  // in order
};

// A request waiting for its outcome: who asked, when, and what its reply looks like (the
// address, command, and for typed messages option code and index: what sAnswers matches).
struct Waiting {
  std::string client;
  uint64_t since = 0;
  uint64_t replyKey = 0;
};

// A request for the module. One at a time, so the packets of different clients never
// interleave on the module: its packets go out (a long run as the link's queue has room),
// then the module has kReplyWaitMS to answer.
struct Request {
  uint32_t number = 0;
  bool expect = false;              // a reply goes back to the client
  std::vector<aPacket> packets;
  size_t sent = 0;
  bool failed = false;              // a packet could not be queued
  bool answered = false;
  uint64_t fullSince = 0;           // since when the link's queue has had no room
  uint64_t deadline = 0;            // for the reply, once every packet is out
};

struct Broker {
  aServer* s;
  uint32_t nextRequest = 1;
  std::deque<Request> requests;  // the front one is in progress once started
  bool started = false;
  std::map<uint32_t, Waiting> waiting;        // request number -> its asker
  std::vector<std::string> subscribers;       // clients that enabled a stream
  std::map<std::string, uint64_t> clients;    // client -> last heard from
  std::vector<Pool> pools;
  bool moduleGone = false;
  uint64_t downSince = 0;
  uint64_t beaconSince = 0;  // when the current beacon answer began; 0: none
  // The broker sent on the frontend or commanded the beacon since it last read them.
  bool frontendUsed = false;
  bool beaconUsed = false;
};

// A send to a client failed: one the frontend no longer knows (its connection is gone) is
// forgotten everywhere.
void sSendFailed(Broker& b, const std::string& client, int err) {
  if (err != EHOSTUNREACH) return;
  b.clients.erase(client);
  for (auto it = b.subscribers.begin(); it != b.subscribers.end();)
    it = *it == client ? b.subscribers.erase(it) : it + 1;
  for (auto it = b.pools.begin(); it != b.pools.end();)
    it = it->client == client ? b.pools.erase(it) : it + 1;
}

// Sends [client, parts...] through the frontend without blocking. A client the frontend
// no longer knows (its connection is gone) is forgotten everywhere.
bool sToClient(Broker& b, const std::string& client, const std::vector<std::string>& parts,
               const char* failure) {
  std::vector<std::string> all;
  all.reserve(parts.size() + 1);
  all.push_back(client);
  all.insert(all.end(), parts.begin(), parts.end());
  b.frontendUsed = true;
  int err = 0;
  {
    std::lock_guard<std::mutex> lock(b.s->frontendMutex);
    if (!sSendParts(b.s->frontend, all)) err = zmq_errno();
  }
  if (!err) return true;
  SERVER_TRACE("%s: %d\n", failure, err);
  sSendFailed(b, client, err);
  return false;
}

void sControl(Broker& b, const std::string& client, uint8_t code) {
  sToClient(b, client, {std::string(), std::string(1, static_cast<char>(code))}, "failed to send control");
}

// Queues a request for the module; a reply it expects goes to the client.
bool sQueueRequest(Broker& b, bool expect, const std::string& client, const std::vector<aPacket>& packets) {
  if (b.requests.size() >= kMaxRequests) {
    SERVER_TRACE("Failed to send packet out!\n");
    return false;
  }
  const uint32_t number = b.nextRequest++;
  Request r;
  r.number = number;
  r.expect = expect;
  r.packets = packets;
  b.requests.push_back(std::move(r));
  if (expect) {
    Waiting& w = b.waiting[number];
    w.client = client;
    w.since = aTime_GetMonotonicMS();
    if (!packets.empty()) {
      const aPacket& p = packets[0];
      w.replyKey = uint64_t(p.address) << 32 | uint64_t(p.length ? p.data[0] : 0x100) << 16;
      if (sIsUEI(p)) w.replyKey |= uint64_t(p.data[1] & 0x3F) << 8 | (p.data[2] & 0x1F);
    }
  }
  return true;
}

// A client that sent a request with the same reply as an earlier one of its own, well after
// it (longer than a Link waits for a reply), has given up on the earlier one: the earlier
// reply, should it still come, would be taken for the later one's (and every reply after it
// for the one before). Requests sent back to back stay answered one by one.
bool sGaveUp(const Broker& b, uint32_t number, const Waiting& w) {
  for (auto it = b.waiting.upper_bound(number); it != b.waiting.end(); ++it)
    if (it->second.client == w.client && it->second.replyKey == w.replyKey && it->second.since - w.since >= kGaveUpGapMS)
      return true;
  return false;
}

bool sSameSet(const Pool& pool, const aPacket& p) {
  return p.address == pool.first.address && p.data[0] == pool.first.data[0] &&
         p.data[1] == pool.first.data[1] && (p.data[2] & 0x1F) == (pool.first.data[2] & 0x1F) &&
         aUEI_getBytesSequence(&p) == ((pool.lastSequence + 1) & 0x7F);
}

// Collects the packets of one client's byte-array set so that they reach the module as one
// run. True when the packet was taken into a pool.
bool sHandleSetUEIBytes(Broker& b, const std::string& client, const aPacket& p) {
  if (!sIsUEI(p)) return false;
  // Other clients' pending sets age with every typed packet; a set that stops growing is
  // dropped after kPoolTTL of them. A set's own packets keep it alive, however long it is.
  for (auto it = b.pools.begin(); it != b.pools.end();) {
    if (it->client != client && it->ttl-- <= 0) {
      SERVER_TRACE("setUEIBytes is stale, destroying\n");
      it = b.pools.erase(it);
    } else {
      ++it;
    }
  }
  auto pool = b.pools.begin();
  while (pool != b.pools.end() && pool->client != client) ++pool;
  if (pool != b.pools.end()) {
    if (sSameSet(*pool, p)) {
      pool->ttl = kPoolTTL;
      pool->packets.push_back(p);
      if (sContinues(p)) {
        pool->lastSequence = aUEI_getBytesSequence(&p);
        return true;
      }
      for (size_t i = 0; i < pool->packets.size(); ++i) SERVER_TRACE("Pool Packet: %d\n", static_cast<int>(i));
      if (!sQueueRequest(b, true, client, pool->packets)) SERVER_TRACE("Failed to send setUEIBytes!\n");
      b.pools.erase(pool);
      return true;
    }
    // Anything but the next packet of the same set ends it: the set is abandoned and this
    // packet is handled on its own.
    SERVER_TRACE("BOOM: Sequence mix up. Dropping the set.\n");
    b.pools.erase(pool);
  }
  if (p.length == aPACKET_MAX_DATA && aUEI_getBytesSequence(&p) == 0 && aUEI_getBytesContinue(&p)) {
    Pool fresh;
    fresh.client = client;
    fresh.first = p;
    fresh.packets.push_back(p);
    b.pools.push_back(std::move(fresh));
    return true;
  }
  return false;
}

void sHandleStreamEnable(Broker& b, const std::string& client, const aPacket& p) {
  if (p.length < 2 || p.data[0] != cmdSTREAM) return;
  if (p.length == 7 && p.data[1] == kStreamEnableOption) {
    for (const auto& id : b.subscribers)
      if (id == client) return;
    b.subscribers.push_back(client);
    SERVER_TRACE("Added stream entry\n");
  } else {
    SERVER_TRACE("unknown stream enable: %d\n", p.data[1]);
  }
}

void sClientPacket(Broker& b, const std::string& client, const aPacket& p) {
  sHandleStreamEnable(b, client, p);
  if (sHandleSetUEIBytes(b, client, p)) return;
  if (p.address == aLinkForceRouteAddress) {
    // Routing belongs to the server's own link: clients may not switch it.
    if (p.length == 1) {
      SERVER_TRACE("Blocking cmdFORCEROUTE from remote client\n");
      return;
    }
    sQueueRequest(b, false, client, {p});
    return;
  }
  sQueueRequest(b, true, client, {p});
}

// One message from a client; the broker has seen that one is waiting.
void sFrontend(Broker& b) {
  zmsg_t* msg = nullptr;
  {
    std::lock_guard<std::mutex> lock(b.s->frontendMutex);
    msg = zmsg_recv(b.s->frontend);
  }
  if (!msg) return;
  zframe_t* id = zmsg_first(msg);
  zframe_t* body = zmsg_next(msg);
  if (id && body && zmsg_size(msg) == 2) {
    std::string client(reinterpret_cast<const char*>(zframe_data(id)), zframe_size(id));
    b.clients[client] = aTime_GetMonotonicMS();
    if (b.moduleGone) {
      sControl(b, client, aSTREAM_CLIENT_MODULE_GONE);
    } else {
      // A frame may hold several packets (a client writing pooled); each is a request.
      std::vector<aPacket> packets;
      sParsePackets(zframe_data(body), zframe_size(body), &packets);
      for (const aPacket& p : packets) sClientPacket(b, client, p);
    }
  }
  zmsg_destroy(&msg);
}

// What became of request `number`: its client gets the replies, unless it gave up on them.
void sOutcome(Broker& b, uint8_t kind, uint32_t number, const std::string& replies) {
  auto it = b.waiting.find(number);
  if (it == b.waiting.end()) {
    SERVER_TRACE("no id to pop\n");
    return;
  }
  const Waiting w = it->second;
  b.waiting.erase(it);
  if (kind == kOutcomeDropped) {
    SERVER_TRACE("dropping id: fifo size: %d\n", static_cast<int>(b.waiting.size()));
  } else if (sGaveUp(b, number, w)) {
    SERVER_TRACE("dropping a reply its client gave up on\n");
  } else {
    // All replies to one request travel as one frame: the client reads packets from the
    // bytes in order, and a long run cannot overflow the client's queue half-way.
    sToClient(b, w.client, {replies}, "failed to send a reply");
  }
}

// Replies collected by the packet filter.
void sFromReplies(Broker& b) {
  zmsg_t* msg = zmsg_recv(b.s->replyReceiver);
  if (!msg) return;
  uint8_t kind = 0;
  uint32_t number = 0;
  zframe_t* body = nullptr;
  if (sReadHeader(zmsg_first(msg), &kind, &number) && (body = zmsg_next(msg)) != nullptr) {
    if (b.started && b.requests.front().number == number) b.requests.front().answered = true;
    if (kind == kOutcomeDelivered) {
      // The reader used the frontend too.
      b.frontendUsed = true;
      auto it = b.waiting.find(number);
      int err = 0;
      if (zframe_size(body) == sizeof err) memcpy(&err, zframe_data(body), sizeof err);
      if (err) SERVER_TRACE("failed to send a reply: %d\n", err);
      if (it != b.waiting.end()) {
        const std::string client = it->second.client;
        b.waiting.erase(it);
        sSendFailed(b, client, err);
      }
    } else {
      sOutcome(b, kind, number, std::string(reinterpret_cast<const char*>(zframe_data(body)), zframe_size(body)));
    }
  }
  zmsg_destroy(&msg);
}

// Starts the front request: whatever the module sent since the last one (a reply that came
// too late) belongs to nobody now and must not be taken for this one's reply, and the
// filter looks for this one's reply from before its first packet goes out.
void sStartRequest(Broker& b) {
  Request& r = b.requests.front();
  b.started = true;
  const uint32_t stale = aLink_DrainPackets(b.s->directLinkId, sMatchAll, nullptr);
  if (stale) SERVER_TRACE("Dropped %u late packets\n", stale);
  if (!r.expect) return;
  if (r.packets.empty()) {
    r.failed = true;
    return;
  }
  // A request whose asker is no longer recorded (flushed) has nobody to answer.
  auto asker = b.waiting.find(r.number);
  if (asker == b.waiting.end()) {
    r.expect = false;
    return;
  }
  std::lock_guard<std::mutex> lock(b.s->replyMutex);
  b.s->awaiting = true;
  b.s->awaitNumber = r.number;
  b.s->awaitRequest = r.packets[0];
  b.s->awaitReplies.clear();
  b.s->awaitClient = asker->second.client;
  b.s->awaitSince = asker->second.since;
}

// Queues the front request's packets on the direct link, the caller's thread writing them
// where the link allows. A long run (a byte-array set) goes on as the link's queue has room,
// so the broker does not sit in a put waiting for it, or regardless once the queue has had
// none for kReplyWaitMS; a put the full queue still refuses fails the request.
void sSendRequest(Broker& b) {
  Request& r = b.requests.front();
  const uint32_t link = b.s->directLinkId;
  while (r.sent < r.packets.size() && !r.failed) {
    const uint64_t now = aTime_GetMonotonicMS();
    if (aLink_GetOutgoingLength(link) > kMaxOutgoing && !b.s->stopping) {
      if (!r.fullSince) r.fullSince = now;
      if (now - r.fullSince < kReplyWaitMS) return;
    }
    r.fullSince = 0;
    const aPacket& packet = r.packets[r.sent];
    aErr err = aLink_PutPacket(link, &packet);
    if (err != aErrNone) {
      sTracePacket(&packet);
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
  Request& r = b.requests.front();
  if (r.sent < r.packets.size() && !r.failed) return false;
  if (!r.expect || r.answered) return true;
  const uint64_t now = aTime_GetMonotonicMS();
  // A direct link that is not running cannot bring a reply; one that stopped only for a
  // moment (resynchronising) gets a short grace first.
  const bool stopped = now + kReplyWaitMS >= r.deadline + kStoppedGraceMS &&
                       aLink_GetStatus(b.s->directLinkId) != aLinkStatusRunning;
  const bool hopeless = r.failed || b.s->stopping || stopped;
  if (!hopeless && now < r.deadline) return false;
  bool withdrawn = false;
  {
    std::lock_guard<std::mutex> lock(b.s->replyMutex);
    if (b.s->awaiting && b.s->awaitNumber == r.number) {
      b.s->awaiting = false;
      b.s->awaitReplies.clear();
      withdrawn = true;
    }
  }
  // Otherwise the filter has just handed the reply over: it is on its way, unless it got
  // lost, which the next deadline settles.
  if (!withdrawn && now < r.deadline + kReplyWaitMS) return false;
  if (!r.failed) SERVER_TRACE("Failed to AWAIT packet\n");
  sOutcome(b, kOutcomeDropped, r.number, std::string());
  return true;
}

// Moves the requests along: sends the front one, and once it is over starts the next.
void sPumpRequests(Broker& b) {
  while (!b.requests.empty()) {
    if (!b.started) sStartRequest(b);
    sSendRequest(b);
    if (!sRequestDone(b)) return;
    b.requests.pop_front();
    b.started = false;
  }
}

// How long the broker may sleep: briefly while a long run waits for room on the link's
// queue, until the reply's deadline while one is owed.
int sBrokerWait(const Broker& b) {
  if (b.requests.empty() || !b.started) return kBrokerWakeMS;
  const Request& r = b.requests.front();
  if (r.sent < r.packets.size() && !r.failed) return 1;
  const uint64_t now = aTime_GetMonotonicMS();
  uint64_t until = r.deadline > now ? r.deadline - now + 1 : 1;
  return until < uint64_t(kBrokerWakeMS) ? int(until) : kBrokerWakeMS;
}

// Copies the buffered stream samples, as one batch, to every subscriber.
void sFanOutStream(Broker& b, bool force) {
  std::string batch;
  {
    std::lock_guard<std::mutex> lock(b.s->streamMutex);
    if (b.s->streamFill == 0) return;
    if (!force && aTime_GetMonotonicMS() - b.s->streamSince < kStreamMaxAgeMS) return;
    batch.assign(reinterpret_cast<const char*>(b.s->streamBuffer), b.s->streamFill);
    b.s->streamFill = 0;
  }
  const std::vector<std::string> subscribers = b.subscribers;
  for (const auto& id : subscribers) sToClient(b, id, {batch}, "failed to send id");
}

void sStreaming(Broker& b) {
  // Wake-ups from the filter: drain them all, then send what is buffered.
  zmq_msg_t m;
  zmq_msg_init(&m);
  while (zmq_msg_recv(&m, zsock_resolve(b.s->streamingReceiver), ZMQ_DONTWAIT) >= 0) {
  }
  zmq_msg_close(&m);
  sFanOutStream(b, true);
}

// Tells every client when the module leaves (the direct link stops running for a while)
// and when it is back, so their links report it instead of timing out request by request.
void sWatchModule(Broker& b) {
  const uint64_t now = aTime_GetMonotonicMS();
  const bool running = aLink_GetStatus(b.s->directLinkId) == aLinkStatusRunning;
  if (running) b.downSince = 0;
  if (!running && b.downSince == 0) b.downSince = now;
  bool gone = !running && now - b.downSince >= kModuleGoneAfterMS;
  for (auto it = b.clients.begin(); it != b.clients.end();)
    it = now - it->second > kClientForgetMS ? b.clients.erase(it) : std::next(it);
  if (gone == b.moduleGone) return;
  b.moduleGone = gone;
  SERVER_TRACE("Module %s\n", gone ? "gone" : "back");
  std::vector<std::string> ids;
  for (const auto& c : b.clients) ids.push_back(c.first);
  for (const auto& id : ids) sControl(b, id, gone ? aSTREAM_CLIENT_MODULE_GONE : aSTREAM_CLIENT_MODULE_BACK);
}

// A beacon heard on the network: a searcher's probe starts publishing our linkSpec for a
// while; probes heard meanwhile start nothing new.
void sBeacon(Broker& b) {
  char* sender = zstr_recv(b.s->beacon);
  zframe_t* content = sender ? zframe_recv(b.s->beacon) : nullptr;
  zstr_free(&sender);
  const bool probe = content && zframe_size(content) >= aDISCOVERY_BEACON_PROBE_SIZE &&
                     memcmp(zframe_data(content), aDISCOVERY_BEACON_PROBE, aDISCOVERY_BEACON_PROBE_SIZE) == 0;
  zframe_destroy(&content);
  if (!probe || b.beaconSince) return;
  if (b.s->model == 0) {
    SERVER_TRACE("Discovery not allowed (beacon), model not set.\n");
    return;
  }
  linkSpec spec = sNetworkSpec(b.s);
  zsock_send(b.s->beacon, "sbi", "PUBLISH", &spec, sizeof spec, kBeaconIntervalMS);
  b.beaconUsed = true;
  b.beaconSince = aTime_GetMonotonicMS();
}

void sSilenceBeacon(Broker& b) {
  if (!b.beaconSince || aTime_GetMonotonicMS() - b.beaconSince <= kBeaconAnswerMS) return;
  zstr_sendx(b.s->beacon, "SILENCE", nullptr);
  b.beaconUsed = true;
  b.beaconSince = 0;
  SERVER_TRACE("Beacon silenced\n");
}

// Whether the socket has a message waiting; -1 once the socket cannot be used any more.
int sReadable(void* socket, std::mutex* lock) {
  int events = 0;
  size_t size = sizeof events;
  if (lock) lock->lock();
  const int rc = zmq_getsockopt(zsock_resolve(socket), ZMQ_EVENTS, &events, &size);
  if (lock) lock->unlock();
  if (rc != 0) return -1;
  return (events & ZMQ_POLLIN) ? 1 : 0;
}

// A socket the broker reads. Its notification descriptor only says that something changed,
// and any use of the socket (a send too) may take that news, so the broker reads a socket
// after its descriptor fired or after it sent on it, until nothing more is waiting.
struct Source {
  void* socket;  // a zsock_t or zactor_t
  int fd;
  bool check;
};

void sBrokerTask(zsock_t* pipe, void* arg) {
  Broker b;
  b.s = static_cast<aServer*>(arg);
  SERVER_TRACE("broker create\n");
  enum { kPipe, kFrontend, kReplies, kStreaming, kBeacon, kSources };
  Source sources[kSources] = {
      {pipe, zsock_fd(pipe), true},
      {b.s->frontend, zsock_fd(b.s->frontend), true},
      {b.s->replyReceiver, zsock_fd(b.s->replyReceiver), true},
      {b.s->streamingReceiver, zsock_fd(b.s->streamingReceiver), true},
      {b.s->beacon, b.s->beacon ? zsock_fd(b.s->beacon) : -1, b.s->beacon != nullptr},
  };
  const int count = b.s->beacon ? kSources : kBeacon;
  zsock_signal(pipe, 0);
  bool stop = false;
  // A burst (a long run of packets) is read in slices, so the requests keep moving.
  constexpr int kSlice = 100;
  while (!stop) {
    bool more = false;
    for (int i = 0; i < count && !stop; ++i) {
      Source& src = sources[i];
      if (!src.check) continue;
      int handled = 0;
      int readable = 0;
      std::mutex* lock = i == kFrontend ? &b.s->frontendMutex : nullptr;
      while (handled < kSlice && (readable = sReadable(src.socket, lock)) == 1) {
        ++handled;
        if (i == kPipe) {
          char* command = zstr_recv(pipe);
          const bool flush = command && strcmp(command, "FLUSH") == 0;
          zstr_free(&command);
          if (!flush) {
            SERVER_TRACE("pre exit 1\n");
            stop = true;
            break;
          }
          SERVER_TRACE("Flushing FIFO\n");
          b.waiting.clear();
          // Nobody waits for the reply in progress any more.
          if (b.started) b.requests.front().answered = true;
          std::lock_guard<std::mutex> hold(b.s->replyMutex);
          b.s->awaiting = false;
        } else if (i == kFrontend) {
          sFrontend(b);
        } else if (i == kReplies) {
          sFromReplies(b);
        } else if (i == kStreaming) {
          sStreaming(b);
        } else {
          sBeacon(b);
        }
      }
      if (readable < 0) stop = true;
      src.check = handled == kSlice;
      more = more || src.check;
    }
    if (stop) break;
    sPumpRequests(b);
    if (b.s->beacon) sSilenceBeacon(b);
    sFanOutStream(b, false);
    sWatchModule(b);
    // Sends on the frontend and commands to the beacon use those sockets too.
    if (b.frontendUsed) sources[kFrontend].check = true;
    if (b.beaconUsed) sources[kBeacon].check = true;
    b.frontendUsed = b.beaconUsed = false;
    pollfd fds[kSources];
    for (int i = 0; i < count; ++i) fds[i] = {sources[i].fd, POLLIN, 0};
    const int ready = poll(fds, static_cast<nfds_t>(count), more ? 0 : sBrokerWait(b));
    for (int i = 0; ready > 0 && i < count; ++i)
      if (fds[i].revents) sources[i].check = true;
  }
  SERVER_TRACE("broker task exit\n");
  b.s->actorsExited.fetch_add(1, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------
// Discovery on the loopback interface: the server holds slot j (a receiver on 9850 + j of
// group 224.0.0.7) and answers each probe there with its linkSpec on 9950 + j.

void sMulticastTask(zsock_t* pipe, void* arg) {
  aServer* s = static_cast<aServer*>(arg);
  SERVER_TRACE("multicast task start\n");
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  aMulticast* rx = nullptr;
  aMulticast* tx = nullptr;
  const uint32_t group = htonl(aDISCOVERY_SLOT_GROUP);
  for (int j = 0; j < aDISCOVERY_SLOTS && !tx; ++j) {
    rx = aMulticast_Create(loopback, group, static_cast<uint16_t>(aDISCOVERY_PROBE_PORT + j), false);
    if (!rx) continue;
    tx = aMulticast_Create(loopback, group, static_cast<uint16_t>(aDISCOVERY_ANSWER_PORT + j), true);
    if (!tx) aMulticast_Destroy(&rx);
    else SERVER_TRACE("Discovery port offset: %d\n", j);
  }
  if (!tx) SERVER_TRACE("No free discovery slot: the server cannot be discovered\n");
  zpoller_t* poller = zpoller_new(pipe, nullptr);
  zsock_signal(pipe, 0);
  for (;;) {
    if (rx) {
      uint8_t probe[4];
      int n = aMulticast_Receive(rx, probe, sizeof probe);
      if (n == 4 && memcmp(probe, aDISCOVERY_PROBE_MAGIC, 4) == 0) {
        SERVER_TRACE("We got the multicast magic value\n");
        if (s->model == 0) {
          SERVER_TRACE("Discovery not allowed (Multicast), model not set.\n");
        } else {
          linkSpec spec = sNetworkSpec(s);
          int sent = aMulticast_Send(tx, &spec, sizeof spec);
          SERVER_TRACE("Sent: %d to the reply port\n", sent);
        }
      } else if (n > 0) {
        SERVER_TRACE("We something else on multicast\n");
      }
    }
    void* which = zpoller_wait(poller, rx ? 0 : 1000);
    if (which == pipe || zpoller_terminated(poller)) break;
  }
  zpoller_destroy(&poller);
  if (rx) aMulticast_Destroy(&rx);
  if (tx) aMulticast_Destroy(&tx);
  SERVER_TRACE("multicast task exit\n");
  s->actorsExited.fetch_add(1, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------

// Binds a fresh in-process endpoint on `bound` and connects `connected` to it. In-process
// endpoints cannot be reached from outside the process.
bool sMakePair(aServer* s, zsock_t** bound, zsock_t** connected, const char* name) {
  *bound = zsock_new(ZMQ_DEALER);
  *connected = zsock_new(ZMQ_DEALER);
  if (!*bound || !*connected) return false;
  char endpoint[64];
  snprintf(endpoint, sizeof endpoint, "inproc://qw-server-%u-%s", s->number, name);
  return zsock_bind(*bound, "%s", endpoint) == 0 && zsock_connect(*connected, "%s", endpoint) == 0;
}

void sDeinitServer(aServer* s) {
  SERVER_TRACE("PIPE! - Task\n");
  if (s->filterInstalled) aLink_InstallUserPacketFilter(s->directLinkId, nullptr, nullptr);
  s->filterInstalled = false;
  s->stopping = true;
  // Each actor is signalled and waited for: their loops wake at least every second and the
  // broker never blocks on a request in progress, so this is bounded.
  if (s->broker) zactor_destroy(&s->broker);
  if (s->discovery) zactor_destroy(&s->discovery);
  if (s->beacon) zactor_destroy(&s->beacon);
  (void)s->actorsExited.load(std::memory_order_acquire);
  zsock_destroy(&s->frontend);
  zsock_destroy(&s->replySender);
  zsock_destroy(&s->replyReceiver);
  zsock_destroy(&s->streamingSender);
  zsock_destroy(&s->streamingReceiver);
  s->frontendPort = 0;
  SERVER_TRACE("server task exit\n");
}

// A beacon on the server's interface, listening for searchers' probes.
bool sCreateBeacon(aServer* s) {
  char text[INET_ADDRSTRLEN] = "";
  if (aDiscovery_ConvertIPv4Interface(s->interfaceAddress, text, sizeof text) == 0) return false;
  SERVER_TRACE("Setting interface for user: (s)%s - (i)%d\n", text, s->interfaceAddress);
  char* host = nullptr;
  zBeaconInterface_newBeacon(text, aDISCOVERY_BEACON_PORT, &s->beacon, &host);
  SERVER_TRACE("Beacon hostname(Server): %s - Port: %d\n", host ? host : "", aDISCOVERY_BEACON_PORT);
  struct in_addr a {};
  const bool ok = host && inet_pton(AF_INET, host, &a) == 1;
  zstr_free(&host);
  if (!ok) return false;
  s->hostAddress = a.s_addr;
  zsock_send(s->beacon, "sb", "SUBSCRIBE", aDISCOVERY_BEACON_PROBE, aDISCOVERY_BEACON_PROBE_SIZE);
  zsock_set_rcvtimeo(s->beacon, kBeaconIntervalMS);
  return true;
}

// Where the frontend listens and how the server is found. A local server stays on the
// loopback interface whatever interface it was given, and is found by the multicast probe.
// Otherwise it listens on the given interface (the host's first one for 0 or 127.0.0.1)
// and answers beacons there.
bool sConfigureInterface(aServer* s) {
  uint32_t interfaces[kMaxInterfaces];
  const int count = aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
  SERVER_TRACE("_configureInterface found count: %d\n", count);
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (!s->localOnly) {
    if (s->interfaceAddress == 0 || s->interfaceAddress == loopback) {
      for (int i = 0; i < count && (s->interfaceAddress == 0 || s->interfaceAddress == loopback); ++i)
        if (interfaces[i] != loopback) s->interfaceAddress = interfaces[i];
    }
    if (s->interfaceAddress != loopback) return sCreateBeacon(s);
  }
  s->interfaceAddress = loopback;
  s->hostAddress = loopback;
  return true;
}

bool sInitServer(aServer* s) {
  SERVER_TRACE("_initServer:\n");
  s->stopping = false;
  s->frontend = zsock_new(ZMQ_ROUTER);
  if (!s->frontend) return false;
  // Sends to a client whose connection is gone fail (EHOSTUNREACH) instead of vanishing,
  // so the broker can forget it.
  zsock_set_router_mandatory(s->frontend, 1);

  if (!sConfigureInterface(s)) return false;
  char address[INET_ADDRSTRLEN] = "";
  struct in_addr a;
  a.s_addr = s->interfaceAddress;
  inet_ntop(AF_INET, &a, address, sizeof address);
  int port = zsock_bind(s->frontend, "tcp://%s:*", address);
  SERVER_TRACE("_findPortAndBindSocket: %d - %s\n", port, address);
  if (port <= 0) {
    SERVER_TRACE("Could not find open port\n");
    return false;
  }
  s->frontendPort = static_cast<uint16_t>(port);
  SERVER_TRACE("_initServer: server->frontendPort: %d\n", s->frontendPort);

  if (!sMakePair(s, &s->streamingReceiver, &s->streamingSender, "streaming") ||
      !sMakePair(s, &s->replyReceiver, &s->replySender, "replies"))
    return false;

  s->broker = zactor_new(sBrokerTask, s);
  if (!s->broker) return false;
  if (!s->beacon) {
    s->discovery = zactor_new(sMulticastTask, s);
    if (!s->discovery) return false;
  }

  if (aLink_InstallUserPacketFilter(s->directLinkId, sStreamingPacketFilter, s) != aErrNone) return false;
  s->filterInstalled = true;
  aLink_DrainPackets(s->directLinkId, sMatchAll, nullptr);
  return true;
}

}  // namespace

aServer* aServer_Create(uint32_t directLinkId, uint32_t interfaceAddress, bool localOnly) {
  aCzmq_Prepare();
  aLinkEntryInfo info{};
  if (!aLink_GetEntryInfo(directLinkId, &info)) {
    SERVER_TRACE("Could not find device Item\n");
    return nullptr;
  }
  linkType type = 0;
  switch (info.type) {
    case USB: type = AWEAVE_USB; break;
    case TCPIP: type = AWEAVE_TCPIP; break;
    case SERIAL: type = AWEAVE_SERIAL; break;
    default:
      SERVER_TRACE("Unhandled linkType: %d\n", info.type);
      return nullptr;
  }
  aServer* s = new (std::nothrow) aServer();
  if (!s) return nullptr;
  s->marker = kServerMarker;
  s->directLinkId = directLinkId;
  s->serialNumber = info.ident0;
  s->serverType = type;
  s->localOnly = localOnly;
  s->interfaceAddress = interfaceAddress ? interfaceAddress : htonl(INADDR_LOOPBACK);
  s->hostAddress = htonl(INADDR_LOOPBACK);
  s->model = 0;
  s->moduleAddress = 0;
  s->number = ++gServerCount;
  s->stopping = false;
  return s;
}

aErr aServer_Start(aServer* server) {
  if (!sValid(server)) return aErrParam;
  if (server->broker) return aErrNone;
  if (!sInitServer(server)) {
    // Whatever started is stopped again; the record stays usable for destroy.
    sDeinitServer(server);
    return aErrResource;
  }
  return aErrNone;
}

aErr aServer_Destroy(aServer** server) {
  if (!server || !sValid(*server)) return aErrParam;
  aServer* s = *server;
  sDeinitServer(s);
  s->marker = 0;
  delete s;
  *server = nullptr;
  return aErrNone;
}

aErr aServer_GetPort(aServer* server, uint16_t* port) {
  if (!sValid(server) || !port) return aErrParam;
  *port = server->frontendPort;
  return aErrNone;
}

aErr aServer_GetInterface(aServer* server, uint32_t* interfaceAddress) {
  if (!sValid(server) || !interfaceAddress) return aErrParam;
  *interfaceAddress = server->interfaceAddress;
  return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t address) {
  if (!sValid(server)) return aErrParam;
  server->moduleAddress = address;
  return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model) {
  if (!sValid(server)) return aErrParam;
  server->model = model;
  return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server) {
  SERVER_TRACE("aServer_FlushFIFO\n");
  if (!sValid(server)) return aErrParam;
  if (server->broker) {
    zstr_send(server->broker, "FLUSH");
  }
  return aErrNone;
}
