#include "aServerBook.h"

#include "aLink.h"
#include "aServerWire.h"
#include "aUEI.h"

namespace {

constexpr uint8_t kStreamEnableOption = 0x81;

bool sSameSet(const aPacket& first, uint8_t lastSequence, const aPacket& p) {
  return p.address == first.address && p.data[0] == first.data[0] && p.data[1] == first.data[1] &&
         (p.data[2] & 0x1F) == (first.data[2] & 0x1F) &&
         aUEI_getBytesSequence(&p) == ((lastSequence + 1) & 0x7F);
}

// What the reply to a request looks like: its address, command, and for typed messages its
// option code and index.
uint64_t sReplyKey(const aPacket& p) {
  uint64_t key = uint64_t(p.address) << 32 | uint64_t(p.length ? p.data[0] : 0x100) << 16;
  if (aServerWire_IsUEI(p)) key |= uint64_t(p.data[1] & 0x3F) << 8 | (p.data[2] & 0x1F);
  return key;
}

}  // namespace

void aServerBook::clientPacket(const std::string& client, const aPacket& p, uint64_t now) {
  subscribe(client, p);
  if (pooled(client, p, now)) return;
  if (p.address == aLinkForceRouteAddress) {
    // Routing belongs to the server's own link: clients may not switch it.
    if (p.length == 1) {
      SERVER_TRACE("Blocking cmdFORCEROUTE from remote client\n");
      return;
    }
    queue(false, client, {p}, now);
    return;
  }
  queue(true, client, {p}, now);
}

void aServerBook::start() {
  aServerRequest& r = requests_.front();
  started_ = true;
  if (!r.expect) return;
  if (r.packets.empty()) r.failed = true;
  else if (waiting_.find(r.number) == waiting_.end()) r.expect = false;
}

void aServerBook::finish() {
  requests_.pop_front();
  started_ = false;
}

std::optional<std::string> aServerBook::outcome(uint32_t number, bool replied) {
  if (started_ && requests_.front().number == number) requests_.front().answered = true;
  auto it = waiting_.find(number);
  if (it == waiting_.end()) {
    SERVER_TRACE("no id to pop\n");
    return std::nullopt;
  }
  const Waiting w = it->second;
  waiting_.erase(it);
  if (!replied) {
    SERVER_TRACE("dropping id: fifo size: %d\n", static_cast<int>(waiting_.size()));
    return std::nullopt;
  }
  if (gaveUp(number, w)) {
    SERVER_TRACE("dropping a reply its client gave up on\n");
    return std::nullopt;
  }
  return w.client;
}

void aServerBook::flush() {
  waiting_.clear();
  if (started_) requests_.front().answered = true;
}

void aServerBook::forget(const std::string& client) {
  clients_.erase(client);
  for (auto it = subscribers_.begin(); it != subscribers_.end();)
    it = *it == client ? subscribers_.erase(it) : it + 1;
  for (auto it = pools_.begin(); it != pools_.end();)
    it = it->client == client ? pools_.erase(it) : it + 1;
}

std::vector<std::string> aServerBook::activeClients(uint64_t now) {
  std::vector<std::string> ids;
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (now - it->second > kClientForgetMS) {
      it = clients_.erase(it);
    } else {
      ids.push_back(it->first);
      ++it;
    }
  }
  return ids;
}

bool aServerBook::queue(bool expect, const std::string& client, const std::vector<aPacket>& packets, uint64_t now) {
  if (requests_.size() >= kMaxRequests) {
    SERVER_TRACE("Failed to send packet out!\n");
    return false;
  }
  aServerRequest r;
  r.number = nextRequest_++;
  r.expect = expect;
  r.packets = packets;
  if (expect) {
    Waiting& w = waiting_[r.number];
    w.client = client;
    w.since = now;
    if (!packets.empty()) w.replyKey = sReplyKey(packets[0]);
  }
  requests_.push_back(std::move(r));
  return true;
}

// A client that sent a request with the same reply as an earlier one of its own, well after
// it (longer than a Link waits for a reply), has given up on the earlier one: the earlier
// reply, should it still come, would be taken for the later one's (and every reply after it
// for the one before). Requests sent back to back stay answered one by one.
bool aServerBook::gaveUp(uint32_t number, const Waiting& w) const {
  for (auto it = waiting_.upper_bound(number); it != waiting_.end(); ++it)
    if (it->second.client == w.client && it->second.replyKey == w.replyKey &&
        it->second.since - w.since >= kGaveUpGapMS)
      return true;
  return false;
}

// Other clients' pending sets age with every typed packet; a set that stops growing is
// dropped after kPoolTTL of them. A set's own packets keep it alive, however long it is.
void aServerBook::agePools(const std::string& client) {
  for (auto it = pools_.begin(); it != pools_.end();) {
    if (it->client != client && it->ttl-- <= 0) {
      SERVER_TRACE("setUEIBytes is stale, destroying\n");
      it = pools_.erase(it);
    } else {
      ++it;
    }
  }
}

// Collects the packets of one client's byte-array set so that they reach the module as one
// run. True when the packet was taken into a pool.
bool aServerBook::pooled(const std::string& client, const aPacket& p, uint64_t now) {
  if (!aServerWire_IsUEI(p)) return false;
  agePools(client);
  auto pool = pools_.begin();
  while (pool != pools_.end() && pool->client != client) ++pool;
  if (pool != pools_.end()) {
    if (sSameSet(pool->first, pool->lastSequence, p)) {
      pool->ttl = kPoolTTL;
      pool->packets.push_back(p);
      if (aServerWire_Continues(p)) {
        pool->lastSequence = aUEI_getBytesSequence(&p);
        return true;
      }
      for (size_t i = 0; i < pool->packets.size(); ++i) SERVER_TRACE("Pool Packet: %d\n", static_cast<int>(i));
      if (!queue(true, client, pool->packets, now)) SERVER_TRACE("Failed to send setUEIBytes!\n");
      pools_.erase(pool);
      return true;
    }
    // Anything but the next packet of the same set ends it: the set is abandoned and this
    // packet is handled on its own.
    SERVER_TRACE("BOOM: Sequence mix up. Dropping the set.\n");
    pools_.erase(pool);
  }
  if (p.length == aPACKET_MAX_DATA && aUEI_getBytesSequence(&p) == 0 && aUEI_getBytesContinue(&p)) {
    Pool fresh;
    fresh.client = client;
    fresh.first = p;
    fresh.packets.push_back(p);
    pools_.push_back(std::move(fresh));
    return true;
  }
  return false;
}

void aServerBook::subscribe(const std::string& client, const aPacket& p) {
  if (p.length < 2 || p.data[0] != cmdSTREAM) return;
  if (p.length == 7 && p.data[1] == kStreamEnableOption) {
    for (const auto& id : subscribers_)
      if (id == client) return;
    subscribers_.push_back(client);
    SERVER_TRACE("Added stream entry\n");
  } else {
    SERVER_TRACE("unknown stream enable: %d\n", p.data[1]);
  }
}
