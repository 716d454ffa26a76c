// Link sharing at the engine level: a server in this process in front of a simulated
// module on TCP, with client links in this process (and, in ShareProcessTest, in others).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <czmq.h>
#include <dirent.h>

#include <atomic>
#include <thread>
#include <vector>

#include "QwsimHarness.h"
#include "ShareSim.h"
#include "aCzmq.h"
#include "aLink.h"
#include "aLinkShare.h"
#include "aLinkTable_internal.h"
#include "aServer_ZeroMQ.h"
#include "aStream_ZeroMQClient.h"
#include "aUEI.h"

namespace {

using namespace qwshare;
using qwtest::json;
using qwtest::Sim;

constexpr uint32_t kSerial = 0x40F5849A;

bool waitFor(const std::function<bool()>& condition, int ms) {
  const uint64_t end = aTime_GetMonotonicMS() + ms;
  while (aTime_GetMonotonicMS() < end) {
    if (condition()) return true;
    aTime_MSSleep(5);
  }
  return condition();
}

// One set on the client's own option; the reply must carry exactly the value sent.
enum class Outcome { ok, timeout, wrong };
Outcome setAndCheck(uint32_t id, uint8_t option, uint32_t value, uint32_t ms = 3000) {
  if (!put(id, kModule, setInt(option, value))) return Outcome::wrong;
  aPacket* reply = awaitSetReply(id, option, ms);
  if (!reply) return Outcome::timeout;
  Outcome o = replyValue(reply) == value ? Outcome::ok : Outcome::wrong;
  aPacket_Destroy(&reply);
  return o;
}

class Share : public ::testing::Test {
 protected:
  void start(json faults = json::array()) {
    dir = qwtest::makeTempDir("share");
    qwtest::writeFile(dir + "/config.json", moduleConfig(std::move(faults)).dump());
    sim = std::make_unique<Sim>(std::vector<std::string>{"--config", dir + "/config.json", "--report", dir + "/report.json"});
    direct = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), sim->port());
    ASSERT_NE(direct, 0u);
    iface = 0;
    client = aLink_CreateServer(direct, &port, &iface, true);
    ASSERT_NE(client, 0u);
  }
  void TearDown() override {
    for (uint32_t& id : others) {
      if (id) aLink_Destroy(&id);
    }
    if (client) {
      EXPECT_EQ(aLink_Destroy(&client), aErrNone);
    }
    if (sim) sim->stop();
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
  uint32_t another() {
    uint32_t id = aLink_CreateClient(iface, port, 0);
    others.push_back(id);
    return id;
  }
  json report() {
    sim->stop();
    return json::parse(qwtest::readFile(dir + "/report.json"))["modules"][0];
  }

  std::string dir;
  std::unique_ptr<Sim> sim;
  uint32_t direct = 0, client = 0, iface = 0;
  uint16_t port = 0;
  std::vector<uint32_t> others;
};

TEST_F(Share, ClientsOfOneModuleGetOnlyTheirOwnReplies) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_NE(port, 0);
  EXPECT_EQ(iface, htonl(INADDR_LOOPBACK));
  // The module is served now: it is not opened directly a second time.
  EXPECT_EQ(aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), sim->port()), 0u);

  std::vector<uint32_t> ids = {client, another(), another(), another()};
  for (uint32_t id : ids) ASSERT_NE(id, 0u);
  std::atomic<int> ok{0}, bad{0};
  std::vector<std::thread> threads;
  for (size_t c = 0; c < ids.size(); ++c) {
    threads.emplace_back([&, c] {
      for (uint32_t n = 0; n < 300; ++n) {
        Outcome o = setAndCheck(ids[c], static_cast<uint8_t>(c + 1), uint32_t(c) << 24 | n);
        (o == Outcome::ok ? ok : bad)++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 1200);
  EXPECT_EQ(bad, 0);
  for (uint32_t id : ids) EXPECT_EQ(aLink_GetPacket(id), nullptr) << "a reply nobody asked for";
}

TEST_F(Share, RequestsTheServerTreatsSpecially) {
  // The second get (the first is the server's own model query) is answered after the
  // server gave up on it (2.6 s).
  ASSERT_NO_FATAL_FAILURE(start(json::array({{{"kind", "delay"}, {"request", "uei_get"}, {"nth", 2}, {"ms", 2600}}})));
  uint32_t other = another();
  ASSERT_NE(other, 0u);

  // A one-byte reply (the debug command echoes its request) is a reply like any other.
  ASSERT_TRUE(put(client, kModule, {23}));
  aPacket* echo = aLink_AwaitPacket(client, 3000);
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->length, 1);
  aPacket_Destroy(&echo);
  EXPECT_EQ(setAndCheck(client, 1, 11), Outcome::ok);

  // Routing belongs to the server's link: a client's force-route packet goes nowhere.
  ASSERT_TRUE(put(client, aLinkForceRouteAddress, {1}));
  EXPECT_EQ(aLink_AwaitPacket(client, 1200), nullptr);

  // The late reply reaches neither the client that gave up on it nor the next one.
  ASSERT_TRUE(put(client, kModule, {kCommand, 3 | 0x40, 0x20}));
  aTime_MSSleep(100);
  EXPECT_EQ(setAndCheck(other, 2, 22, 6000), Outcome::ok);
  EXPECT_EQ(aLink_AwaitPacket(other, 1500), nullptr);
  EXPECT_EQ(aLink_AwaitPacket(client, 100), nullptr);
  EXPECT_EQ(setAndCheck(client, 1, 12), Outcome::ok);
  json m = report();
  EXPECT_EQ(m["force_route"]["count"].get<int>(), 1) << "only the direct link's own";
}

TEST_F(Share, AReplyItsClientGaveUpOnIsNotTakenForItsNextRequest) {
  // The first set is answered after 1.5 s: after a client's one-second wait, within the
  // server's.
  ASSERT_NO_FATAL_FAILURE(start(json::array({{{"kind", "delay"}, {"request", "uei_set"}, {"nth", 1}, {"ms", 1500}}})));
  EXPECT_EQ(setAndCheck(client, 1, 1, 1000), Outcome::timeout);
  // Like a Link, the client asks again on the same option once it has given up.
  EXPECT_EQ(setAndCheck(client, 1, 2, 3000), Outcome::ok);
  EXPECT_EQ(setAndCheck(client, 1, 3, 3000), Outcome::ok);
  EXPECT_EQ(aLink_AwaitPacket(client, 300), nullptr);
}

TEST_F(Share, ByteArraySetsReachTheModuleWhole) {
  ASSERT_NO_FATAL_FAILURE(start());
  uint32_t other = another();
  ASSERT_NE(other, 0u);

  // 64 KiB from one client while another keeps the module busy.
  const std::vector<uint8_t> big = pattern(65536, 5);
  std::atomic<bool> done{false};
  std::atomic<int> otherBad{0};
  std::thread busy([&] {
    for (uint32_t n = 0; !done; ++n)
      if (setAndCheck(other, 2, n) != Outcome::ok) ++otherBad;
  });
  ASSERT_TRUE(sendAll(client, bytesSetPackets(kBytesOption, big)));
  aPacket* reply = awaitSetReply(client, kBytesOption, 20000);
  done = true;
  busy.join();
  ASSERT_NE(reply, nullptr);
  // The module acknowledges a set only when every packet came in sequence.
  EXPECT_EQ(reply->length, 3) << "an error reply";
  aPacket_Destroy(&reply);
  EXPECT_EQ(otherBad, 0);

  // A set abandoned part-way does not swallow what the client sends next, and the next
  // set is whole again. 130 packets: the sequence wraps from 127 to 0.
  auto abandoned = bytesSetPackets(kBytesOption, pattern(100, 1));
  ASSERT_TRUE(put(client, kModule, abandoned[0]));
  EXPECT_EQ(setAndCheck(client, 1, 77), Outcome::ok);
  const std::vector<uint8_t> wraps = pattern(130 * 24 - 3, 9);
  ASSERT_TRUE(sendAll(client, bytesSetPackets(kBytesOption, wraps)));
  reply = awaitSetReply(client, kBytesOption, 5000);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->length, 3);
  aPacket_Destroy(&reply);
  std::vector<uint8_t> back;
  ASSERT_TRUE(getBytes(client, kBytesOption, &back));
  EXPECT_TRUE(back == wraps);
}

bool isSample(const aPacket* p, void*) { return aUEI_isStreamPacket(p); }

TEST_F(Share, StreamSamplesReachEverySubscriber) {
  ASSERT_NO_FATAL_FAILURE(start());
  uint32_t second = another(), bystander = another();
  ASSERT_NE(second, 0u);
  ASSERT_NE(bystander, 0u);
  const uint32_t key = uint32_t(kModule) << 24 | uint32_t(kCommand) << 16 | 1u << 8;
  for (uint32_t id : {client, second}) {
    ASSERT_TRUE(put(id, kModule, {93, 0x81, 0x20, uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)}));
    ReplyMatch m{93, 0xC1};
    aPacket* ack = aLink_AwaitFirst(id, matchesReply, &m, 3000);
    ASSERT_NE(ack, nullptr);
    aPacket_Destroy(&ack);
  }
  for (uint32_t id : {client, second}) {
    int samples = 0;
    const uint64_t end = aTime_GetMonotonicMS() + 5000;
    while (samples < 5 && aTime_GetMonotonicMS() < end) {
      aPacket* p = aLink_AwaitFirst(id, isSample, nullptr, 500);
      if (p) ++samples;
      aPacket_Destroy(&p);
    }
    EXPECT_EQ(samples, 5) << "link " << id;
  }
  EXPECT_EQ(aLink_GetFirst(bystander, isSample, nullptr), nullptr);
  // Requests still get their replies between the samples.
  EXPECT_EQ(setAndCheck(second, 2, 5), Outcome::ok);
}

TEST_F(Share, EveryClientSeesTheModuleLeave) {
  ASSERT_NO_FATAL_FAILURE(start());
  uint32_t second = another();
  ASSERT_NE(second, 0u);
  ASSERT_EQ(setAndCheck(second, 2, 1), Outcome::ok);
  sim->stop();
  for (uint32_t id : {client, second})
    EXPECT_TRUE(waitFor([&] { return aLink_GetStatus(id) != aLinkStatusRunning; }, 8000))
        << "link " << id << " still running";
  // A request now fails at once instead of waiting for its time-out.
  const uint64_t t0 = aTime_GetMonotonicMS();
  EXPECT_EQ(setAndCheck(second, 2, 2, 3000), Outcome::timeout);
  EXPECT_LT(aTime_GetMonotonicMS() - t0, 1000u);
}

TEST(ShareServer, FailedStartLeavesTheDirectLinkAsItWas) {
  std::string dir = qwtest::makeTempDir("share");
  qwtest::writeFile(dir + "/config.json", moduleConfig().dump());
  Sim sim({"--config", dir + "/config.json"});
  uint32_t direct = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), sim.port());
  ASSERT_NE(direct, 0u);
  uint16_t port = 0;
  uint32_t iface = 0;
  EXPECT_EQ(aLink_CreateServer(direct, nullptr, &iface, true), 0u);
  EXPECT_EQ(aLink_CreateServer(direct, &port, nullptr, true), 0u);
  EXPECT_EQ(aLink_CreateServer(0, &port, &iface, true), 0u);
  // An address of no interface here: the frontend cannot be bound.
  iface = inet_addr("192.0.2.1");
  EXPECT_EQ(aLink_CreateServer(direct, &port, &iface, false), 0u);
  EXPECT_EQ(aLink_GetStatus(direct), aLinkStatusRunning);
  EXPECT_EQ(setAndCheck(direct, 1, 3), Outcome::ok);
  // Not served, so it can still be shared directly.
  uint32_t again = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), sim.port());
  EXPECT_EQ(again, direct);
  aLink_Destroy(&again);
  EXPECT_EQ(aLink_Destroy(&direct), aErrNone);
  EXPECT_EQ(aServer_Create(12345, 0, true), nullptr);
  EXPECT_EQ(aServer_Start(nullptr), aErrParam);
  std::system(("rm -rf '" + dir + "'").c_str());
}

// Threads of this process that are ours: every one but ZeroMQ's own I/O and reaper threads.
int ourThreads() {
  int n = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    const std::string name = qwtest::readFile(std::string("/proc/self/task/") + e->d_name + "/comm");
    if (name.rfind("ZMQbg", 0) != 0) ++n;
  }
  closedir(tasks);
  return n;
}

TEST(ShareServer, AServerWithoutClientsAddsOneThread) {
  std::string dir = qwtest::makeTempDir("share");
  qwtest::writeFile(dir + "/config.json", moduleConfig().dump());
  Sim sim({"--config", dir + "/config.json"});
  uint32_t direct = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), sim.port());
  ASSERT_NE(direct, 0u);
  // ZeroMQ's context and its threads exist before the count, as they would in any program
  // that shares a link.
  aCzmq_Prepare();
  zsock_t* warm = zsock_new(ZMQ_PAIR);
  zsock_destroy(&warm);
  const int before = ourThreads();
  aServer* server = aServer_Create(direct, 0, true);
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(aServer_Start(server), aErrNone);
  const int serving = ourThreads();
  EXPECT_LE(serving - before, 1) << before << " threads before the server, " << serving << " with it";
  EXPECT_EQ(aServer_Destroy(&server), aErrNone);
  // The broker's last signal comes just before its thread ends.
  EXPECT_TRUE(waitFor([&] { return ourThreads() == before; }, 2000)) << ourThreads() << " threads left";
  EXPECT_EQ(setAndCheck(direct, 1, 4), Outcome::ok) << "the direct link is its own again";
  EXPECT_EQ(aLink_Destroy(&direct), aErrNone);
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(ShareClientStream, WithoutServerReadsAreIdleAndWritesQueue) {
  aStream* stream = nullptr;
  EXPECT_EQ(aStream_CreateClient(htonl(INADDR_LOOPBACK), 1, nullptr), aErrParam);
  // Nobody listens on port 1: creating still works, ZeroMQ connects in the background.
  ASSERT_EQ(aStream_CreateClient(htonl(INADDR_LOOPBACK), 1, &stream), aErrNone);
  uint8_t byte = 0;
  const uint64_t t0 = aTime_GetMonotonicMS();
  EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
  EXPECT_GE(aTime_GetMonotonicMS() - t0, 900u);
  EXPECT_EQ(aStream_Write(stream, &byte, 1), aErrUnimplemented);
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

}  // namespace
