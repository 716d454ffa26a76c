// Module and its entities against the module simulator over TCP on loopback: connecting
// directly and through a routing module, the system entity, module queries and I2C.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ApiTestSupport.h"
#include "I2CClass.h"
#include "Module.h"
#include "SystemClass.h"
#include "aLink.h"
#include "aVersion.h"

using namespace Vantorel::Quarkwire;
using namespace apitest;

namespace {

// Each test gets a fresh temporary directory, handed to startSim, and TearDown removes it with rm
// -rf so nothing one test leaves behind is seen by the next.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = qwtest::makeTempDir("apimodule"); }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

  // Direct configuration must be set before connectFromSpec. The ASSERT_EQ checks inside this void
  // helper only return from the helper, so a failed connect records a fatal failure but the
  // calling test body keeps running.
  void connect(Module& module, uint16_t port) {
    ASSERT_EQ(module.setConfig(direct()), aErrNone);
    ASSERT_EQ(module.connectFromSpec(tcpSpec(port)), aErrNone);
  }

  std::string dir;
};

// Reads the system entity's name into a buffer of exactly `capacity` bytes and returns only the
// `length` bytes reported. The call's result is passed out through `err`, so a caller can check
// both the text and the code: a 40-byte name with capacity 32 gives aErrMemory and at most 32
// bytes.
std::string name(SystemClass& system, size_t capacity, aErr* err) {
  std::vector<uint8_t> buffer(capacity);
  size_t length = 0;
  *err = system.getName(buffer.data(), buffer.size(), &length);
  return std::string(buffer.begin(), buffer.begin() + static_cast<long>(length));
}

TEST_F(ModuleTest, SystemEntityOfADirectlyConnectedModule) {
  qwtest::Sim sim = startSim(dir, moduleConfig());
  // Built with address 2: the module's own answer (6) replaces it.
  Module module(2);
  connect(module, sim.port());
  EXPECT_EQ(module.getModuleAddress(), kAddress);
  // A Module that is already connected refuses a second connectFromSpec with aErrBusy instead of
  // reconnecting.
  EXPECT_EQ(module.connectFromSpec(tcpSpec(sim.port())), aErrBusy);

  SystemClass system;
  system.init(&module, 0);
  uint32_t serial = 0, version = 0, build = 0;
  uint8_t model = 0, address = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kSerial);
  EXPECT_EQ(system.getModel(&model), aErrNone);
  EXPECT_EQ(model, 19);
  EXPECT_EQ(system.getModule(&address), aErrNone);
  EXPECT_EQ(address, kAddress);
  EXPECT_EQ(system.getVersion(&version), aErrNone);
  // The version is compared as a packed triple, so both sides go through aVersion_Pack.
  EXPECT_EQ(version, aVersion_Pack(2, 15, 3));
  EXPECT_EQ(system.getBuild(&build), aErrNone);
  EXPECT_EQ(build, 1200u);
  EXPECT_EQ(module.getBuild(&build), aErrNone);
  EXPECT_EQ(build, 1200u);
  int32_t temperature = 0;
  EXPECT_EQ(system.getTemperature(&temperature), aErrNone);
  EXPECT_EQ(temperature, 30000);
  // A null output pointer is refused with aErrParam.
  EXPECT_EQ(system.getSerialNumber(nullptr), aErrParam);

  aErr err;
  EXPECT_EQ(name(system, 32, &err), "bench-top");
  EXPECT_EQ(err, aErrNone);
  // A name of exactly 32 bytes fits a 32-byte buffer; a longer one does not.
  const std::string name32(32, 'N'), name40(40, 'L');
  ASSERT_EQ(system.setName(reinterpret_cast<const uint8_t*>(name32.data()), name32.size()),
            aErrNone);
  EXPECT_EQ(name(system, 32, &err), name32);
  EXPECT_EQ(err, aErrNone);
  ASSERT_EQ(system.setName(reinterpret_cast<const uint8_t*>(name40.data()), name40.size()),
            aErrNone);
  std::string cut = name(system, 32, &err);
  EXPECT_EQ(err, aErrMemory);
  EXPECT_LE(cut.size(), 32u);
  EXPECT_EQ(name(system, 64, &err), name40);

  // Configuration values in whole 32-bit elements.
  const uint32_t config[3] = {1, 0xDEADBEEF, 3};
  ASSERT_EQ(system.setInputPowerBehaviorConfig(config, 3), aErrNone);
  uint32_t back[4] = {};
  size_t count = 0;
  // The buffer has room for 4 elements, but count reports the 3 that were set.
  EXPECT_EQ(system.getInputPowerBehaviorConfig(back, 4, &count), aErrNone);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(back[1], 0xDEADBEEFu);
  ASSERT_EQ(system.setName(reinterpret_cast<const uint8_t*>(name40.data()), 10), aErrNone);
  EntityClass raw;
  raw.init(&module, 3, 0);
  // Ten raw bytes written through entity 3, option 31 are what the next config get reads. Ten
  // bytes is not a whole number of 32-bit elements, so the get fails with aErrMemory, like
  // getUEIBytesCheck with 7 bytes at the end of this file.
  ASSERT_EQ(raw.setUEIBytes(31, reinterpret_cast<const uint8_t*>(name40.data()), 10), aErrNone);
  EXPECT_EQ(system.getInputPowerBehaviorConfig(back, 4, &count), aErrMemory);

  // Settings round trip and an error reply.
  EXPECT_EQ(system.setLED(1), aErrNone);
  uint8_t led = 0;
  EXPECT_EQ(system.getLED(&led), aErrNone);
  EXPECT_EQ(led, 1);
  EXPECT_EQ(system.setRouter(4), aErrNone);
  EXPECT_EQ(system.save(), aErrNone);
  EXPECT_EQ(system.saveEntityToStore(), aErrNone);
  // The LED is cleared after the entity was saved to the store. Loading from the store brings back
  // 1, showing the load restores the saved value and not the current one.
  EXPECT_EQ(system.setLED(0), aErrNone);
  EXPECT_EQ(system.loadEntityFromStore(), aErrNone);
  EXPECT_EQ(system.getLED(&led), aErrNone);
  EXPECT_EQ(led, 1);
}

TEST_F(ModuleTest, TypedGettersAndSettersOfEveryWidth) {
  qwtest::Sim sim = startSim(dir, moduleConfig());
  Module module(kAddress, false, 0);
  connect(module, sim.port());
  EntityClass e;
  uint8_t b = 0;
  // Before init the entity has no module, so the call fails locally with aErrResource.
  EXPECT_EQ(e.getUEI8(1, &b), aErrResource);
  e.init(&module, kTestEntity, 0);
  uint16_t s = 0;
  uint32_t i = 0;
  EXPECT_EQ(e.getUEI8(1, &b), aErrNone);
  EXPECT_EQ(b, 7);
  EXPECT_EQ(e.getUEI16(2, &s), aErrNone);
  EXPECT_EQ(s, 300);
  EXPECT_EQ(e.getUEI32(3, &i), aErrNone);
  EXPECT_EQ(i, 70000u);
  EXPECT_EQ(e.setUEI8(1, 200), aErrNone);
  EXPECT_EQ(e.setUEI16(2, 65000), aErrNone);
  EXPECT_EQ(e.setUEI32(3, 0xFEDCBA98), aErrNone);
  EXPECT_EQ(e.getUEI8(1, &b), aErrNone);
  EXPECT_EQ(b, 200);
  EXPECT_EQ(e.getUEI16(2, &s), aErrNone);
  EXPECT_EQ(s, 65000);
  EXPECT_EQ(e.getUEI32(3, &i), aErrNone);
  EXPECT_EQ(i, 0xFEDCBA98u);
  // Subindexed values.
  EXPECT_EQ(e.setUEI32(4, 1, 4444), aErrNone);
  EXPECT_EQ(e.getUEI32(4, 1, &i), aErrNone);
  EXPECT_EQ(i, 4444u);
  EXPECT_EQ(e.getUEI32(4, 2, &i), aErrNone);
  EXPECT_EQ(i, 33u);
  EXPECT_EQ(e.getUEI32(4, 9, &i), aErrIndexRange);
  // Errors from the module.
  EXPECT_EQ(e.getUEI32(30, &i), aErrInvalidOption);
  EXPECT_EQ(e.setUEI32(6, 1), aErrPermission);
  EXPECT_EQ(e.callUEI(7), aErrNone);

  // The last argument uses the same 0x40 (get) and 0x80 (set) bits as a request's option byte.
  // Option 3 can be set; option 6 cannot, which gives aErrMode.
  EXPECT_EQ(module.hasUEI(kTestEntity, 3, 0, 0x80), aErrNone);
  EXPECT_EQ(module.hasUEI(kTestEntity, 6, 0, 0x80), aErrMode);
  EXPECT_EQ(module.hasUEI(95, 10, 0, 0xC0), aErrParam);
  uint8_t count = 0;
  // The simulator has exactly one instance of the test entity.
  EXPECT_EQ(module.classQuantity(kTestEntity, &count), aErrNone);
  EXPECT_EQ(count, 1);
  const uint8_t echo[] = {1, 2, 3};
  EXPECT_EQ(module.debug(echo, 3), aErrNone);
}

TEST_F(ModuleTest, ThroughARoutingModule) {
  qwtest::Sim sim = startSim(dir, moduleConfig());
  Module router(2);
  connect(router, sim.port());
  EXPECT_EQ(router.getModuleAddress(), kAddress);

  // Built with address 0; the real address is set only after connecting through the router.
  Module behind(0);
  // A null router is refused with aErrInitialization, and an unconnected router with aErrNotFound.
  // Calling again once connected still returns aErrNone.
  EXPECT_EQ(behind.connectThroughLinkModule(nullptr), aErrInitialization);
  Module unconnected(2);
  EXPECT_EQ(behind.connectThroughLinkModule(&unconnected), aErrNotFound);
  ASSERT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
  // Requests from entities of `behind` go to this address over the router's engine link.
  behind.setModuleAddress(kBehindAddress);
  EXPECT_EQ(behind.connectThroughLinkModule(&router), aErrNone) << "connected already";

  SystemClass system;
  system.init(&behind, 0);
  uint32_t serial = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kBehindSerial);
  uint8_t model = 0;
  EXPECT_EQ(system.getModel(&model), aErrNone);
  EXPECT_EQ(model, 13);
  // Both share one engine link; the router still answers for itself.
  SystemClass routerSystem;
  routerSystem.init(&router, 0);
  EXPECT_EQ(routerSystem.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kSerial);
  // A reconnect keeps the address on the router's bus.
  ASSERT_EQ(behind.disconnect(), aErrNone);
  EXPECT_TRUE(router.isConnected());
  ASSERT_EQ(behind.reconnect(), aErrNone);
  EXPECT_EQ(behind.getModuleAddress(), kBehindAddress);
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kBehindSerial);
}

TEST_F(ModuleTest, I2CReadWriteAndShortReplies) {
  json m = moduleConfig();
  // The third I2C request's reply is cut after the status byte's predecessor.
  m["faults"] =
      json::array({{{"kind", "short_reply"}, {"request", "i2c"}, {"nth", 3}, {"bytes", 4}},
                   {{"kind", "short_reply"}, {"request", "i2c"}, {"nth", 5}, {"bytes", 7}}});
  qwtest::Sim sim = startSim(dir, m);
  Module module(kAddress, false, 0);
  connect(module, sim.port());
  I2CClass i2c;
  i2c.init(&module, 0);
  // Speed 4 is outside the accepted values; 2 is accepted and reads back.
  EXPECT_EQ(i2c.setSpeed(4), aErrParam);
  EXPECT_EQ(i2c.setSpeed(2), aErrNone);
  uint8_t speed = 0;
  EXPECT_EQ(i2c.getSpeed(&speed), aErrNone);
  EXPECT_EQ(speed, 2);
  uint8_t buffer[24] = {};
  // A 24-byte read is larger than one read accepts, so it is refused with aErrSize.
  EXPECT_EQ(i2c.read(0xA0, 24, buffer), aErrSize);

  // 1: write register pointer 0x10 and three bytes; 2: set the pointer back; 3: short read.
  const uint8_t write[] = {0x10, 0xC1, 0xC2, 0xC3};
  ASSERT_EQ(i2c.write(0xA0, 4, write), aErrNone);
  const uint8_t pointer[] = {0x10};
  ASSERT_EQ(i2c.write(0xA0, 1, pointer), aErrNone);
  // The simulator cuts this reply to 4 bytes, and the read reports aErrPacket instead of returning
  // partial data as success.
  EXPECT_EQ(i2c.read(0xA0, 3, buffer), aErrPacket);
  // 4: pointer again; 5: a reply claiming three bytes but carrying two.
  ASSERT_EQ(i2c.write(0xA0, 1, pointer), aErrNone);
  // Filling the buffer with 0xEE shows which bytes the short reply actually wrote.
  memset(buffer, 0xEE, sizeof buffer);
  EXPECT_EQ(i2c.read(0xA0, 3, buffer), aErrPacket);
  EXPECT_EQ(buffer[0], 0xC1);
  EXPECT_EQ(buffer[1], 0xC2);
  EXPECT_EQ(buffer[2], 0xEE) << "copied past the bytes the reply carried";
  // 6, 7: a whole read.
  ASSERT_EQ(i2c.write(0xA0, 1, pointer), aErrNone);
  EXPECT_EQ(i2c.read(0xA0, 3, buffer), aErrNone);
  EXPECT_EQ(buffer[2], 0xC3);
  // A device that is not on the bus: the module's status code.
  EXPECT_EQ(i2c.read(0xB0, 1, buffer), aErrNotFound);
  EXPECT_EQ(i2c.setPullup(true), aErrNone);
}

// No simulator is started: every call here must fail before any traffic is sent.
TEST_F(ModuleTest, RefusesBadArgumentsWithoutTraffic) {
  Module module(2);
  // A bad connect leaves the status at aLinkStatusPacketError, and reconnect has no stored
  // configuration to reuse.
  EXPECT_EQ(module.connect(USB, 0), aErrParam);
  EXPECT_EQ(module.getStatus(), uint32_t(aLinkStatusPacketError));
  EXPECT_FALSE(module.isConnected());
  uint32_t build = 0;
  EXPECT_EQ(module.getBuild(&build), aErrConnection);
  EXPECT_EQ(module.hasUEI(3, 1, 0, 0x40), aErrConnection);
  EXPECT_EQ(module.reconnect(), aErrConfiguration);
  size_t count = 7;
  // The check turns a byte count into a count of 4-byte elements: 12 becomes 3, while 7 is not a
  // whole multiple and gives aErrMemory.
  EXPECT_EQ(EntityClass::getUEIBytesCheck(&count, 4), aErrMemory);
  count = 12;
  EXPECT_EQ(EntityClass::getUEIBytesCheck(&count, 4), aErrNone);
  EXPECT_EQ(count, 3u);
}

}  // namespace
