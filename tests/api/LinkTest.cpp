// Link against the module simulator over TCP on loopback: connecting, raw packets, typed
// messages, byte arrays, store slots, factory data, the packet log, and replies that come
// late, short or from another module.

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"
#include "EntityClass.h"
#include "Loopback.h"
#include "Module.h"
#include "RunProcess.h"
#include "aLink_internal.h"  // aLink_TableSize

using namespace Vantorel::Quarkwire;
using namespace apitest;

namespace {

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = qwtest::makeTempDir("apilink"); }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

  // A Link connected directly to the module.
  void connect(Link& link, uint16_t port) {
    ASSERT_EQ(link.setConfig(direct()), aErrNone);
    ASSERT_EQ(link.setLinkSpecifier(tcpSpec(port)), aErrNone);
    ASSERT_EQ(link.connect(), aErrNone);
  }

  // The module object with its test entity, connected directly.
  void connectModule(uint16_t port) {
    ASSERT_EQ(module.setConfig(direct()), aErrNone);
    ASSERT_EQ(module.connectFromSpec(tcpSpec(port)), aErrNone);
    entity.init(&module, kTestEntity, 0);
  }

  std::string dir;
  Module module{kAddress, false, 0};
  EntityClass entity;
};

uei getRequest(uint8_t option) {
  uei u;
  u.module = kAddress;
  u.command = kTestEntity;
  u.option = static_cast<uint8_t>(option | 0x40);
  u.specifier = 0x20;
  return u;
}

TEST_F(LinkTest, ConnectsDirectlyAndRefusesChangesWhileConnected) {
  qwtest::Sim sim = startSim(dir, moduleConfig());
  Link link("Link");
  EXPECT_STREQ(link.getName(), "Link");
  linkSpec spec;
  EXPECT_EQ(link.getLinkSpecifier(&spec), aErrNotFound);
  EXPECT_EQ(link.connect(), aErrConfiguration);
  EXPECT_EQ(link.getStatus(), uint32_t(aLinkStatusPacketError));

  connect(link, sim.port());
  EXPECT_TRUE(link.isConnected());
  EXPECT_EQ(link.getStatus(), aLinkStatusRunning);
  EXPECT_EQ(link.connect(), aErrConnection);
  EXPECT_EQ(link.setConfig(direct()), aErrMode);
  EXPECT_EQ(link.setLinkSpecifier(tcpSpec(1)), aErrBusy);
  ASSERT_EQ(link.getLinkSpecifier(&spec), aErrNone);
  EXPECT_EQ(spec.port, sim.port());

  uint8_t address = 0;
  EXPECT_EQ(link.getModuleAddress(&address), aErrNone);
  EXPECT_EQ(address, kAddress);

  EXPECT_EQ(link.disconnect(), aErrNone);
  EXPECT_FALSE(link.isConnected());
  EXPECT_EQ(link.getModuleAddress(&address), aErrNotReady);
  EXPECT_EQ(address, 0);
  EXPECT_EQ(link.sendPacket(kAddress, 23, 0, nullptr), aErrConnection);
  // Connecting again after a disconnect works.
  EXPECT_EQ(link.connect(), aErrNone);
}

TEST_F(LinkTest, NetworkedKindsNeedSharingAndUnknownKindsAreRefused) {
  qwtest::Sim sim = startSim(dir, moduleConfig());
  const unsigned before = aLink_TableSize();
  Link networked("networked");
  linkSpec spec = tcpSpec(sim.port());
  spec.type = AWEAVE_TCPIP;
  ASSERT_EQ(networked.setLinkSpecifier(spec), aErrNone);
  ASSERT_EQ(networked.setConfig(direct()), aErrNone);
  EXPECT_EQ(networked.connect(), aErrConfiguration);
  spec.type = 9;
  ASSERT_EQ(networked.setLinkSpecifier(spec), aErrNone);
  EXPECT_EQ(networked.connect(), aErrMode);
  EXPECT_EQ(aLink_TableSize(), before);
}

TEST_F(LinkTest, AFailedConnectReleasesItsLinkSoARetryReallyRetries) {
  json m = moduleConfig();
  m["upgrade"] = {{"reboot_ms", 4000}};
  qwtest::Sim sim = startSim(dir, m);
  const unsigned before = aLink_TableSize();
  Link first("first"), second("second");
  connect(first, sim.port());
  // The module restarts: the engine link of `first` stops running.
  const uint8_t reboot[] = {6};
  ASSERT_EQ(first.sendPacket(kAddress, 95, 1, reboot), aErrNone);
  auto end = qwtest::Clock::now() + std::chrono::seconds(5);
  while (first.isConnected() && qwtest::Clock::now() < end) usleep(5000);
  ASSERT_FALSE(first.isConnected());

  // `second` finds the engine link of the same module, which does not run: the wait fails,
  // and the failed connect lets go of it.
  ASSERT_EQ(second.setConfig(direct()), aErrNone);
  ASSERT_EQ(second.setLinkSpecifier(tcpSpec(sim.port())), aErrNone);
  EXPECT_EQ(second.connect(), aErrConnection);
  first.disconnect();
  EXPECT_EQ(aLink_TableSize(), before) << "the failed connect kept its engine link";

  // Retried until the module is back.
  aErr err = aErrConnection;
  end = qwtest::Clock::now() + std::chrono::seconds(15);
  while (err != aErrNone && qwtest::Clock::now() < end) {
    err = second.connect();
    if (err != aErrNone) usleep(50000);
  }
  ASSERT_EQ(err, aErrNone);
  uint8_t address = 0;
  EXPECT_EQ(second.getModuleAddress(&address), aErrNone);
  EXPECT_EQ(address, kAddress);
}

// Two Links connect at once, one to an address that never answers: the other is not held
// up by it.
TEST_F(LinkTest, AConnectThatCannotReachItsModuleDoesNotDelayAnother) {
  qwtest::Sim sim = startSim(dir, moduleConfig());
  loopback::Blackhole silent;
  ASSERT_NE(silent.port, 0) << "could not fill a listener's queue";
  const unsigned before = aLink_TableSize();
  std::atomic<bool> slowDone{false};
  std::thread slow([&] {
    Link unreachable("unreachable");
    EXPECT_EQ(unreachable.setConfig(direct()), aErrNone);
    EXPECT_EQ(unreachable.setLinkSpecifier(tcpSpec(silent.port, 0x33333333)), aErrNone);
    EXPECT_EQ(unreachable.connect(), aErrConnection);
    slowDone = true;
  });
  // The slow connect has its engine link's table entry and is connecting.
  auto end = qwtest::Clock::now() + std::chrono::seconds(5);
  while (aLink_TableSize() == before && qwtest::Clock::now() < end) usleep(1000);
  ASSERT_GT(aLink_TableSize(), before) << "the slow connect never started";

  Link fast("fast");
  connect(fast, sim.port());
  EXPECT_FALSE(slowDone) << "the connect waited for another module's connect";
  fast.disconnect();
  slow.join();
  EXPECT_EQ(aLink_TableSize(), before);
}

TEST_F(LinkTest, RawPacketsAreCheckedAndMatchedByAddress) {
  qwtest::Sim sim = startSim(dir, moduleConfig());
  Link link("Link");
  connect(link, sim.port());
  std::vector<uint8_t> bytes(28, 0x5A);
  EXPECT_EQ(link.sendPacket(kAddress, 23, 28, bytes.data()), aErrParam);
  EXPECT_EQ(link.sendPacket(0, 23, 1, bytes.data()), aErrPacket);
  EXPECT_EQ(link.sendPacket(7, 23, 1, bytes.data()), aErrPacket);

  // The longest echo: 27 bytes after the command byte.
  ASSERT_EQ(link.sendPacket(kAddress, 23, 27, bytes.data()), aErrNone);
  uint8_t match[] = {23};
  uint8_t length = 1, data[28] = {};
  ASSERT_EQ(link.receivePacket(kAddress, match, &length, data), aErrNone);
  EXPECT_EQ(length, 28);
  EXPECT_EQ(data[27], 0x5A);

  // An echo from the module behind the router is not taken for the router's own reply.
  ASSERT_EQ(link.sendPacket(kBehindAddress, 23, 2, bytes.data()), aErrNone);
  length = 1;
  EXPECT_EQ(link.receivePacket(kAddress, match, &length, data), aErrTimeout);
  length = 1;
  ASSERT_EQ(link.receivePacket(kBehindAddress, match, &length, data), aErrNone);
  EXPECT_EQ(length, 3);
}

TEST_F(LinkTest, RequestDropsAStaleReplyAndWaitsOnlyItsTimeOut) {
  qwtest::Sim sim = startSim(dir, moduleConfig());
  Link link("Link");
  connect(link, sim.port());
  const uint8_t stale[] = {23, 1, 1, 1};
  ASSERT_EQ(link.sendPacket(kAddress, stale[0], 3, stale + 1), aErrNone);
  // Replies arrive in order: once the presence reply is here, so is the stale echo.
  uint8_t address = 0;
  ASSERT_EQ(link.getModuleAddress(&address), aErrNone);

  std::vector<uint8_t> fresh(28);
  std::iota(fresh.begin(), fresh.end(), uint8_t(23));
  uint8_t reply[28] = {}, length = 0;
  ASSERT_EQ(link.request(kAddress, fresh.data(), 28, fresh.data(), 1, 1000, reply, &length),
            aErrNone);
  ASSERT_EQ(length, 28) << "the stale echo was taken";
  EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), reply));

  // A reply that never comes ends in a time-out; bad arguments are refused before sending.
  const uint8_t never[] = {24};
  EXPECT_EQ(link.request(kAddress, fresh.data(), 2, never, 1, 200, reply, &length), aErrTimeout);
  EXPECT_EQ(link.request(kAddress, fresh.data(), 0, nullptr, 0, 200, reply, &length), aErrParam);
  EXPECT_EQ(link.request(7, fresh.data(), 2, nullptr, 0, 200, reply, &length), aErrPacket);
}

TEST_F(LinkTest, TypedRepliesOfEveryValueTypeAndErrors) {
  qwtest::Sim sim = startSim(dir, moduleConfig());
  Link link("Link");
  connect(link, sim.port());
  struct Row {
    const char* name;
    uint8_t option;
    uint32_t type;
    uint32_t value;
  } rows[] = {
      {"byte", 1, ueiTypeByte, 7}, {"short", 2, ueiTypeShort, 300}, {"int", 3, ueiTypeInt, 70000}};
  for (const Row& row : rows) {
    uei u = getRequest(row.option);
    ASSERT_EQ(link.sendUEI(u), aErrNone) << row.name;
    ASSERT_EQ(link.receiveUEI(kAddress, kTestEntity, row.option, 0, &u), aErrNone) << row.name;
    EXPECT_EQ(u.type, row.type) << row.name;
    EXPECT_EQ(u.value.u32, row.value) << row.name;
    EXPECT_EQ(u.specifier & 0x80, 0) << row.name;
  }
  // Subindexed get: the subindex travels as a byte value.
  uei u = getRequest(4);
  u.type = ueiTypeByte;
  u.value.u8 = 2;
  ASSERT_EQ(link.sendUEI(u), aErrNone);
  ASSERT_EQ(link.receiveUEI(kAddress, kTestEntity, 4, 0, &u), aErrNone);
  EXPECT_EQ(u.value.u32, 33u);

  // A set of a read-only value: the error reply carries the module's code.
  u = getRequest(6);
  u.option = 6 | 0x80;
  u.type = ueiTypeInt;
  u.value.u32 = 1;
  ASSERT_EQ(link.sendUEI(u), aErrNone);
  ASSERT_EQ(link.receiveUEI(kAddress, kTestEntity, 6 | 0xC0, 0, &u), aErrNone);
  EXPECT_NE(u.specifier & 0x80, 0);
  EXPECT_EQ(u.value.u32 & 0xFF, aErrPermission);

  EXPECT_EQ(link.receiveUEI(kAddress, kTestEntity, 3, 0, &u), aErrTimeout);
  EXPECT_EQ(link.sendUEI(getRequest(1), 0), aErrNone);
  u = getRequest(1);
  u.module = 3;
  EXPECT_EQ(link.sendUEI(u), aErrPacket);
}

TEST_F(LinkTest, ALateReplyIsNotTakenForTheNextRequest) {
  json m = moduleConfig();
  m["faults"] = json::array({{{"kind", "delay"}, {"request", "uei_get"}, {"ms", 1500}}});
  qwtest::Sim sim = startSim(dir, m);
  connectModule(sim.port());
  uint32_t value = 0;
  EXPECT_EQ(entity.getUEI32(3, &value), aErrTimeout);
  // The set's reply queues behind the late one; by the next get both have arrived.
  ASSERT_EQ(entity.setUEI32(3, 123456), aErrNone);
  ASSERT_EQ(entity.getUEI32(3, &value), aErrNone);
  EXPECT_EQ(value, 123456u) << "the late reply to the first get was taken";
}

TEST_F(LinkTest, ShortRepliesAreMalformedNotReadPastTheirEnd) {
  json m = moduleConfig();
  m["faults"] = json::array({{{"kind", "short_reply"}, {"request", "uei_get"}, {"bytes", 3}},
                             {{"kind", "short_reply"}, {"request", "slot"}, {"bytes", 4}}});
  qwtest::Sim sim = startSim(dir, m);
  connectModule(sim.port());
  // A byte-array reply without its sequence byte.
  uint8_t buffer[64];
  size_t length = 99;
  EXPECT_EQ(entity.getUEIBytes(5, buffer, sizeof buffer, &length), aErrPacket);
  EXPECT_EQ(length, 0u);
  // An open reply without its handle: the slot was not opened.
  EXPECT_EQ(module.getLink()->loadStoreSlot(kAddress, 0, 1, buffer, 4), aErrMedia);
}

TEST_F(LinkTest, ByteArraysUpTo65535BytesPlainAndPooled) {
  qwtest::Sim sim = startSim(dir, moduleConfig());
  connectModule(sim.port());
  for (bool pooled : {false, true}) {
    ASSERT_EQ(module.getLink()->enablePooledPackets(pooled), aErrNone);
    // Run boundaries: empty, one full packet, one more byte, past 128 packets, the largest.
    for (size_t size : {size_t(0), size_t(24), size_t(25), size_t(3100), size_t(65535)}) {
      std::vector<uint8_t> data(size);
      std::iota(data.begin(), data.end(), static_cast<uint8_t>(size + pooled));
      ASSERT_EQ(entity.setUEIBytes(5, data.data(), size), aErrNone) << size << " pooled " << pooled;
      std::vector<uint8_t> back(65535);
      size_t got = 0;
      ASSERT_EQ(entity.getUEIBytes(5, back.data(), back.size(), &got), aErrNone) << size;
      back.resize(got);
      EXPECT_EQ(back, data) << size << " pooled " << pooled;
    }
  }
  // Too small a buffer: what fits is delivered, and the result says it did not all fit.
  std::vector<uint8_t> data(100, 1);
  ASSERT_EQ(entity.setUEIBytes(5, data.data(), data.size()), aErrNone);
  uint8_t small[50];
  size_t got = 0;
  EXPECT_EQ(entity.getUEIBytes(5, small, sizeof small, &got), aErrMemory);
  EXPECT_LE(got, sizeof small);
}

TEST_F(LinkTest, ALargeSetWaitsLongerThanFourSecondsForItsReply) {
  // The reply to the last packet of a 65,535-byte run (2,731 packets) comes 4.5 s late, as
  // through a slow routing module.
  json m = moduleConfig();
  m["faults"] =
      json::array({{{"kind", "delay"}, {"request", "uei_set"}, {"nth", 2731}, {"ms", 4500}}});
  qwtest::Sim sim = startSim(dir, m);
  connectModule(sim.port());
  std::vector<uint8_t> data(65535, 0x33);
  EXPECT_EQ(entity.setUEIBytes(5, data.data(), data.size()), aErrNone);
}

TEST_F(LinkTest, StoreSlotsWriteReadBackAndClose) {
  json m = moduleConfig();
  // Slot requests below: 3 queries; open, 3 writes, close; size, open, 3 reads, close (14th),
  // which gets no reply.
  m["faults"] = json::array({{{"kind", "no_reply"}, {"request", "slot"}, {"nth", 14}}});
  qwtest::Sim sim = startSim(dir, m);
  Link link("Link");
  connect(link, sim.port());
  size_t value = 0;
  EXPECT_EQ(link.storeSlotCapacity(kAddress, 0, 0, &value), aErrNone);
  EXPECT_EQ(value, 1024u);
  EXPECT_EQ(link.storeSlotSize(kAddress, 0, 0, &value), aErrNone);
  EXPECT_EQ(value, 2u);
  EXPECT_EQ(link.storeSlotSize(kAddress, 3, 0, &value), aErrNotFound);

  // 60 bytes: three write packets (25, 25, 10).
  std::vector<uint8_t> data(60);
  std::iota(data.begin(), data.end(), uint8_t(1));
  ASSERT_EQ(link.loadStoreSlot(kAddress, 0, 1, data.data(), data.size()), aErrNone);
  std::vector<uint8_t> back(64);
  size_t length = 0;
  EXPECT_EQ(link.unloadStoreSlot(kAddress, 0, 1, back.data(), back.size(), &length), aErrTimeout)
      << "a close without a reply is not a success";
  EXPECT_EQ(length, 60u);
  back.resize(length);
  EXPECT_EQ(back, data);
  // A buffer smaller than the slot: the first bytes and aErrOverrun.
  uint8_t small[10];
  EXPECT_EQ(link.unloadStoreSlot(kAddress, 0, 0, small, 1, &length), aErrOverrun);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(small[0], 1);
  EXPECT_EQ(link.loadStoreSlot(kAddress, 0, 1, nullptr, 0), aErrParam);
  EXPECT_EQ(link.loadStoreSlot(kAddress, 9, 0, data.data(), 1), aErrMedia);
}

TEST_F(LinkTest, FactoryDataFitsABufferOfExactlyItsSize) {
  qwtest::Sim sim = startSim(dir, moduleConfig());
  Link link("Link");
  connect(link, sim.port());
  // Block 0 holds 52 bytes: two full replies and an empty one.
  std::vector<uint8_t> buffer(52);
  size_t length = 0;
  ASSERT_EQ(link.getFactoryData(kAddress, 0, buffer.data(), buffer.size(), &length), aErrNone);
  EXPECT_EQ(length, 52u);
  EXPECT_EQ(buffer[51], 0xAA);
  EXPECT_EQ(link.getFactoryData(kAddress, 0, buffer.data(), 51, &length), aErrOverrun);
  EXPECT_EQ(link.getFactoryData(kAddress, 5, buffer.data(), buffer.size(), &length), aErrNotFound);

  std::vector<uint8_t> data(40);
  std::iota(data.begin(), data.end(), uint8_t(100));
  ASSERT_EQ(link.setFactoryData(kAddress, 1, data.data(), data.size()), aErrNone);
  buffer.assign(64, 0);
  ASSERT_EQ(link.getFactoryData(kAddress, 1, buffer.data(), buffer.size(), &length), aErrNone);
  buffer.resize(length);
  EXPECT_EQ(buffer, data);
  EXPECT_EQ(link.getFactoryData(kAddress, 16, buffer.data(), buffer.size(), &length), aErrParam);
}

TEST_F(LinkTest, PacketLogWritesTrafficLines) {
  qwtest::Sim sim = startSim(dir, moduleConfig());
  Link link("Link");
  EXPECT_EQ(link.enablePacketLog((dir + "/log.txt").c_str()), aErrConfiguration);
  connect(link, sim.port());
  ASSERT_EQ(link.enablePacketLog((dir + "/log.txt").c_str()), aErrNone);
  uint8_t address = 0;
  ASSERT_EQ(link.getModuleAddress(&address), aErrNone);
  // The logger writes on its own thread: wait (bounded) for the answer's line. The request
  // is logged before the reply it caused, so its line is in the file by then.
  std::string text;
  auto end = qwtest::Clock::now() + std::chrono::seconds(5);
  while (qwtest::Clock::now() < end) {
    text = qwtest::readFile(dir + "/log.txt");
    if (text.find("2 < 0x6 0x0") != std::string::npos) break;
    usleep(10000);
  }
  EXPECT_LT(text.find("2 > 0xAD 0x0 \r\n"), text.find("2 < 0x6 0x0 \r\n")) << text;
  EXPECT_EQ(link.disablePacketLog(), aErrNone);
  EXPECT_NE(text.find("6 < START\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("2 > 0xAD 0x0 \r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("2 < 0x6 0x0 \r\n"), std::string::npos) << text;
}

TEST_F(LinkTest, ReconnectsAfterTheModuleRestarts) {
  json m = moduleConfig();
  m["upgrade"] = {{"reboot_ms", 300}};
  const std::string report = dir + "/report.json";
  qwtest::Sim sim = startSim(dir, m, report);
  Module restarting(2);
  ASSERT_EQ(restarting.setConfig(direct()), aErrNone);
  ASSERT_EQ(restarting.connectFromSpec(tcpSpec(sim.port())), aErrNone);
  EXPECT_EQ(restarting.getModuleAddress(), kAddress) << "the address was not learned";
  const uint8_t reboot[] = {6};
  ASSERT_EQ(restarting.getLink()->sendPacket(kAddress, 95, 1, reboot), aErrNone);
  // Bounded retries while the module is away.
  aErr err = aErrConnection;
  auto end = qwtest::Clock::now() + std::chrono::seconds(15);
  uint32_t build = 0;
  while (qwtest::Clock::now() < end) {
    restarting.disconnect();
    err = restarting.reconnect();
    if (err == aErrNone && restarting.getBuild(&build) == aErrNone) break;
    usleep(50000);
  }
  ASSERT_EQ(err, aErrNone);
  EXPECT_EQ(build, 1200u);
  sim.stop();
  json rep = json::parse(qwtest::readFile(report))["modules"][0];
  EXPECT_EQ(rep["reboots"], 1);
}

}  // namespace
