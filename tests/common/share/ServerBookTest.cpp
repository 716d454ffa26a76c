// The sharing server's bookkeeping, without sockets or links: what becomes of client packets
// (requests, byte-array sets, stream subscriptions) and who gets a request's replies.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SharePacket.h"
#include "ShareSupport.h"
#include "aServerBook.h"

namespace {

using namespace qwshare;

const auto packet = sharePacket;

// One client packet to replay into the book: its sender, the packet, and the time passed to
// clientPacket.
struct Sent {
  std::string client;
  aPacket packet;
  uint64_t at = 0;
};

// Wraps each data block in a packet to kModule from the one client, all at time 0.
std::vector<Sent> fromClient(const std::string& client, const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<Sent> out;
  for (const auto& d : packets) out.push_back({client, packet(kModule, d)});
  return out;
}

// Concatenates two lists, so a row can interleave clients in the order it is written.
std::vector<Sent> operator+(std::vector<Sent> a, const std::vector<Sent>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Set packets carry 24 bytes each, so 33 bytes give a full packet and a short one, and 130 * 24 -
// 3 bytes give 130 packets with the last three bytes short.
std::vector<std::vector<uint8_t>> set(size_t bytes) { return bytesSetPackets(kBytesOption, pattern(bytes, 3)); }

// The requests the book queues for the module, in order: how many packets each has and
// whether a reply goes back.
struct Queued {
  size_t packets;
  bool expect;
  bool operator==(const Queued& o) const { return packets == o.packets && expect == o.expect; }
};

// Empties the queue as the server would: it starts the front request, records its packet count and
// reply flag, and finishes it, until front() returns null.
std::vector<Queued> drain(aServerBook& book) {
  std::vector<Queued> out;
  while (aServerRequest* r = book.front()) {
    book.start();
    out.push_back({r->packets.size(), r->expect});
    book.finish();
  }
  return out;
}

TEST(ServerBook, ClientPacketsBecomeRequests) {
  const auto full = set(24 * 3);  // three full packets, the last without "more"
  const auto two = set(24 + 9);   // a full packet and a short last one
  const auto wraps = set(130 * 24 - 3);
  // Without its middle packet, the third packet's sequence does not follow the first's.
  auto skipping = set(24 * 3);
  skipping.erase(skipping.begin() + 1);
  // The enable and disable packets differ only in the 0x80 bit of the second byte, and only the
  // enable subscribes.
  const std::vector<uint8_t> enable = {93, 0x81, 0x20, 1, 2, 3, 4};
  const std::vector<uint8_t> disable = {93, 0x01, 0x20, 1, 2, 3, 4};
  struct Row {
    const char* name;
    std::vector<Sent> sent;
    std::vector<Queued> queued;
    // pools counts sets still waiting for their last packet.
    size_t subscribers = 0;
    size_t pools = 0;
  } rows[] = {
      {"a plain request expects its reply", fromClient("A", {setInt(1, 5)}), {{1, true}}},
      {"a force-route packet goes out unanswered", {{"A", packet(aLinkForceRouteAddress, {1, 0})}}, {{1, false}}},
      {"a one-byte force-route packet goes nowhere", {{"A", packet(aLinkForceRouteAddress, {1})}}, {}},
      {"a set of a full and a short packet is one request", fromClient("A", two), {{2, true}}},
      {"a set of full packets is one request", fromClient("A", full), {{3, true}}},
      {"a set of 130 packets wraps its sequence from 127 to 0", fromClient("A", wraps), {{130, true}}},
      {"a set waits for its last packet", fromClient("A", {full[0], full[1]}), {}, 0, 1},
      {"a packet out of sequence ends the set and goes alone", fromClient("A", skipping), {{1, true}}},
      {"a request amid a set ends the set", fromClient("A", {full[0], setInt(1, 5), full[1]}), {{1, true}, {1, true}}},
      {"sets of two clients stay apart",
       fromClient("A", {full[0]}) + fromClient("B", {full[0]}) + fromClient("A", {full[1], full[2]}) +
           fromClient("B", {full[1], full[2]}),
       {{3, true}, {3, true}}},
      {"a stream enable subscribes once and still reaches the module", fromClient("A", {enable, enable}),
       {{1, true}, {1, true}}, 1},
      {"two clients subscribe", fromClient("A", {enable}) + fromClient("B", {enable}), {{1, true}, {1, true}}, 2},
      {"other stream control subscribes nobody", fromClient("A", {disable}), {{1, true}}},
  };
  // Each row gets a fresh book, so no pool, subscriber or request carries over.
  for (const Row& row : rows) {
    aServerBook book;
    for (const Sent& s : row.sent) book.clientPacket(s.client, s.packet, s.at);
    EXPECT_EQ(book.subscribers().size(), row.subscribers) << row.name;
    EXPECT_EQ(book.poolCount(), row.pools) << row.name;
    EXPECT_EQ(drain(book), row.queued) << row.name;
  }
}

TEST(ServerBook, AnUnfinishedSetAgesWithOtherClientsTypedPackets) {
  const auto full = set(24 * 2);
  struct Row {
    const char* name;
    int others;  // typed packets of another client meanwhile
    size_t lastRequestPackets;
  } rows[] = {
      {"a set survives 2000 other typed packets", aServerBook::kPoolTTL, 2},
      {"a set is dropped at the 2001st", aServerBook::kPoolTTL + 1, 1},
  };
  for (const Row& row : rows) {
    aServerBook book;
    book.clientPacket("A", packet(kModule, full[0]), 0);
    // Draining after each of B's packets leaves A's closing packet as the only request in the
    // queue afterwards.
    for (int i = 0; i < row.others; ++i) {
      book.clientPacket("B", packet(kModule, setInt(2, uint32_t(i))), 0);
      drain(book);
    }
    // At kPoolTTL (2000) other packets the pool survives, and this packet completes a two-packet
    // request; one more drops it, and this packet then goes alone.
    book.clientPacket("A", packet(kModule, full[1]), 0);
    const std::vector<Queued> queued = drain(book);
    ASSERT_EQ(queued.size(), 1u) << row.name;
    EXPECT_EQ(queued[0].packets, row.lastRequestPackets) << row.name;
  }
}

// Giving up needs the same client asking for the same option kGaveUpGapMS later; the rows at 950
// change the option or the client instead, and the first asker keeps its reply.
TEST(ServerBook, RepliesGoToTheirAskerUnlessItGaveUp) {
  // Each row queues requests 1, 2, ... (client, option, time) and then tells the outcome of
  // request `of`, expecting the client who gets the replies ("" for nobody).
  struct Ask {
    const char* client;
    uint8_t option;
    uint64_t at;
  };
  struct Row {
    const char* name;
    std::vector<Ask> asks;
    uint32_t of;
    bool replied;
    bool flushFirst;
    const char* to;
  } rows[] = {
      {"a reply goes to its asker", {{"A", 1, 0}}, 1, true, false, "A"},
      {"no reply reaches nobody", {{"A", 1, 0}}, 1, false, false, ""},
      {"an unknown request reaches nobody", {{"A", 1, 0}}, 7, true, false, ""},
      {"after a flush nobody waits", {{"A", 1, 0}}, 1, true, true, ""},
      {"back-to-back requests are answered one by one", {{"A", 1, 0}, {"A", 1, 10}}, 1, true, false, "A"},
      {"asking the same again after a client's wait gives up the first",
       {{"A", 1, 0}, {"A", 1, aServerBook::kGaveUpGapMS}}, 1, true, false, ""},
      {"the later request keeps its reply", {{"A", 1, 0}, {"A", 1, aServerBook::kGaveUpGapMS}}, 2, true, false, "A"},
      {"asking about something else is not giving up", {{"A", 1, 0}, {"A", 2, 950}}, 1, true, false, "A"},
      {"another client asking the same is not giving up", {{"A", 1, 0}, {"B", 1, 950}}, 1, true, false, "A"},
  };
  for (const Row& row : rows) {
    aServerBook book;
    for (const Ask& a : row.asks) book.clientPacket(a.client, packet(kModule, setInt(a.option, 0)), a.at);
    if (row.flushFirst) book.flush();
    // outcome gives the client owed the replies, or no value, which value_or turns into "".
    const std::optional<std::string> to = book.outcome(row.of, row.replied);
    EXPECT_EQ(to.value_or(""), row.to) << row.name;
  }
}

TEST(ServerBook, TheRequestInProgress) {
  aServerBook book;
  book.clientPacket("A", packet(kModule, setInt(1, 0)), 0);
  book.clientPacket("A", packet(kModule, setInt(2, 0)), 0);
  // Both requests are queued, and neither has started yet.
  ASSERT_EQ(book.requestCount(), 2u);
  book.start();
  EXPECT_TRUE(book.front()->expect);
  // A flush answers the request in progress: nobody waits for its reply.
  book.flush();
  EXPECT_TRUE(book.front()->answered);
  book.finish();
  // The next one's asker was flushed too: it goes out without waiting for a reply.
  book.start();
  EXPECT_FALSE(book.front()->expect);
  book.finish();
  EXPECT_EQ(book.front(), nullptr);

  // Its outcome answers it.
  book.clientPacket("A", packet(kModule, setInt(1, 0)), 0);
  book.start();
  // The front request's number is what outcome uses to find the request in progress.
  EXPECT_EQ(book.outcome(book.front()->number, true).value_or(""), "A");
  EXPECT_TRUE(book.front()->answered);
}

TEST(ServerBook, ClientsAreForgottenWhenGoneOrIdle) {
  aServerBook book;
  const auto full = set(24 * 2);
  book.heard("A", 0);
  book.heard("B", 0);
  book.clientPacket("A", packet(kModule, {93, 0x81, 0x20, 1, 2, 3, 4}), 0);
  book.clientPacket("A", packet(kModule, full[0]), 0);
  // Forgetting A drops its subscription and its unfinished set.
  book.forget("A");
  EXPECT_TRUE(book.subscribers().empty());
  EXPECT_EQ(book.poolCount(), 0u);
  // B, heard at 0, still counts as active when the time is kClientForgetMS; A is not listed
  // because it was forgotten.
  EXPECT_EQ(book.activeClients(aServerBook::kClientForgetMS), std::vector<std::string>{"B"});
  book.heard("C", aServerBook::kClientForgetMS);
  // One millisecond later B has aged out, while C, heard at kClientForgetMS, is still active.
  EXPECT_EQ(book.activeClients(aServerBook::kClientForgetMS + 1), std::vector<std::string>{"C"});
}

}  // namespace
