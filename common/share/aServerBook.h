#pragma once
// The sharing server's bookkeeping: the requests waiting for the module (one in progress at a
// time), which client waits for which reply, the byte-array sets being collected, the clients
// that enabled a stream and the clients heard from. No sockets and no link: the broker tells
// it what it heard and when (monotonic milliseconds) and does what it answers, so every rule
// here can be tried with a table of cases. Used by one thread (the broker); not for sharing.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "aPacket.h"

// A request for the module. Its packets go out (a long run as the link's queue has room),
// then the module has a while to answer; the broker keeps the sending state here.
struct aServerRequest {
  uint32_t number = 0;
  bool expect = false;  // a reply goes back to the client
  std::vector<aPacket> packets;
  size_t sent = 0;
  bool failed = false;  // a packet could not be queued
  bool answered = false;
  uint64_t fullSince = 0;  // since when the link's queue has had no room
  uint64_t deadline = 0;   // for the reply, once every packet is out
};

class aServerBook {
 public:
  static constexpr size_t kMaxRequests = 1000;     // requests waiting for the module at once
  static constexpr int kPoolTTL = 2000;            // typed packets a pending set survives
  static constexpr uint64_t kGaveUpGapMS = 900;    // see gaveUp (a Link waits 1000 ms)
  static constexpr uint64_t kClientForgetMS = 60000;

  // A packet from `client`: a stream enable subscribes the client; a packet of a byte-array
  // set joins the client's pool, and the set's last packet makes the whole set one request;
  // any other packet is a request of its own (a force-route packet expects no reply, and
  // one of a single byte, which would switch the server's own routing, is dropped).
  void clientPacket(const std::string& client, const aPacket& packet, uint64_t now);
  // Notes that a client was heard from.
  void heard(const std::string& client, uint64_t now) { clients_[client] = now; }

  // The request in progress, or the next one to start; null when there is none.
  aServerRequest* front() { return requests_.empty() ? nullptr : &requests_.front(); }
  bool started() const { return started_; }
  // Starts the front request. A request whose asker is no longer recorded (flushed) has
  // nobody to answer: it no longer expects a reply. An expecting request without packets
  // fails.
  void start();
  // The front request is over; the next one may start.
  void finish();

  // What became of request `number` (replied: its replies came; otherwise it got none): the
  // client to send the replies to, or nothing when nobody waits for them any more (unknown
  // or flushed request, no reply, or a client that gave up on it and asked again).
  std::optional<std::string> outcome(uint32_t number, bool replied);
  // Forgets every waiting client, the asker of the request in progress too.
  void flush();
  // Forgets a client everywhere (its connection is gone).
  void forget(const std::string& client);
  // The clients heard from within kClientForgetMS; older ones are forgotten.
  std::vector<std::string> activeClients(uint64_t now);
  const std::vector<std::string>& subscribers() const { return subscribers_; }
  size_t requestCount() const { return requests_.size(); }
  size_t waitingCount() const { return waiting_.size(); }
  size_t poolCount() const { return pools_.size(); }

 private:
  struct Pool {
    std::string client;
    int ttl = kPoolTTL;
    uint8_t lastSequence = 0;
    aPacket first{};               // what the set's packets have in common
    std::vector<aPacket> packets;  // in order
  };
  // A request waiting for its outcome: who asked, when, and what its reply looks like.
  struct Waiting {
    std::string client;
    uint64_t since = 0;
    uint64_t replyKey = 0;
  };

  bool queue(bool expect, const std::string& client, const std::vector<aPacket>& packets, uint64_t now);
  bool gaveUp(uint32_t number, const Waiting& w) const;
  bool pooled(const std::string& client, const aPacket& p, uint64_t now);
  void agePools(const std::string& client);
  void subscribe(const std::string& client, const aPacket& p);

  uint32_t nextRequest_ = 1;
  std::deque<aServerRequest> requests_;  // the front one is in progress once started
  bool started_ = false;
  std::map<uint32_t, Waiting> waiting_;      // request number -> its asker
  std::vector<std::string> subscribers_;     // clients that enabled a stream
  std::map<std::string, uint64_t> clients_;  // client -> last heard from
  std::vector<Pool> pools_;
};
