// Finding link-sharing servers, inside a private network namespace (tests/support/netns-run): the
// loopback probe of the servers' slots, and beacons over the namespace's veth pair.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ShareSim.h"
#include "aBeaconInterface_internal.h"
#include "aDiscovery.h"
#include "aDiscoveryServers.h"
#include "aDiscovery_internal.h"
#include "aMulticast.h"

namespace {

using namespace qwshare;
using qwtest::Sim;

constexpr uint32_t kSerial = 0x40F5849A;

bool inNamespace(const char* which) {
  const char* v = std::getenv(which);
  return v && std::strcmp(v, "1") == 0;
}

int collect(const linkSpec* spec, bool* success, void* user) {
  static_cast<std::vector<linkSpec>*>(user)->push_back(*spec);
  *success = true;
  return 1;
}

bool setOk(uint32_t id, uint8_t option, uint32_t value) {
  if (!put(id, kModule, setInt(option, value))) return false;
  aPacket* reply = awaitSetReply(id, option, 3000);
  bool ok = reply && replyValue(reply) == value;
  aPacket_Destroy(&reply);
  return ok;
}

// One simulated module, or two identical ones with serial numbers kSerial and kSerial + 1.
struct SimModule {
  explicit SimModule(int modules = 1) {
    dir = qwtest::makeTempDir("sharedisc");
    qwtest::json cfg = moduleConfig();
    if (modules == 2) {
      qwtest::json second = cfg["modules"][0];
      second["serial"] = "40F5849B";
      cfg["modules"].push_back(second);
    }
    qwtest::writeFile(dir + "/config.json", cfg.dump());
    sim = std::make_unique<Sim>(std::vector<std::string>{"--config", dir + "/config.json"});
  }
  ~SimModule() {
    sim.reset();
    std::system(("rm -rf '" + dir + "'").c_str());
  }
  // A served link to the module; 0 on failure.
  uint32_t serve(bool localOnly, uint32_t iface, uint16_t* port, size_t module = 0) {
    uint32_t direct = aLink_CreateTCPIP(kSerial + uint32_t(module), htonl(INADDR_LOOPBACK), sim->port(module));
    if (!direct) return 0;
    uint32_t client = aLink_CreateServer(direct, port, &iface, localOnly);
    if (!client) aLink_Destroy(&direct);
    return client;
  }
  std::string dir;
  std::unique_ptr<Sim> sim;
};

// Something that holds a discovery slot and answers probes with a linkSpec of its choice.
class ForgedServer {
 public:
  explicit ForgedServer(const linkSpec& answer) : answer_(answer) {
    const uint32_t lo = htonl(INADDR_LOOPBACK), group = htonl(aDISCOVERY_SLOT_GROUP);
    for (int j = 0; j < aDISCOVERY_SLOTS && !rx_; ++j) {
      rx_ = aMulticast_Create(lo, group, uint16_t(aDISCOVERY_PROBE_PORT + j), false);
      if (rx_) tx_ = aMulticast_Create(lo, group, uint16_t(aDISCOVERY_ANSWER_PORT + j), true);
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        uint8_t probe[4];
        if (aMulticast_Receive(rx_, probe, sizeof probe) == 4) aMulticast_Send(tx_, &answer_, sizeof answer_);
      }
    });
  }
  ~ForgedServer() {
    stop_ = true;
    thread_.join();
    aMulticast_Destroy(&rx_);
    aMulticast_Destroy(&tx_);
  }

 private:
  linkSpec answer_;
  aMulticast* rx_ = nullptr;
  aMulticast* tx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ShareDiscovery, LoopbackProbeFindsTheServersOfThisHost) {
  if (!inNamespace("QW_NETNS")) GTEST_SKIP() << "needs a private network namespace";
  if (std::string why = qwtest::MulticastInterfaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
  std::vector<linkSpec> found;
  // Nobody serves yet: the probe finds nothing and says it could look.
  EXPECT_EQ(aDiscovery_Enumerate_aWeaveModules(collect, &found, 0), 0);
  EXPECT_EQ(aDiscovery_LastError(), aErrNone);

  SimModule module;
  uint16_t port = 0;
  uint32_t client = module.serve(true, 0, &port);
  ASSERT_NE(client, 0u);
  // Answers that would send the searcher to a device path of the sender's choosing, or
  // that are no server's, are ignored.
  linkSpec serial;
  memset(&serial, 0xEE, sizeof serial);
  serial.type = SERIAL;
  linkSpec usb = serial;
  usb.type = USB;
  ForgedServer forgedSerial(serial), forgedUsb(usb);

  EXPECT_EQ(aDiscovery_EnumerateModules(AWEAVE, collect, &found, htonl(INADDR_LOOPBACK)), 1);
  ASSERT_EQ(found.size(), 1u);
  const linkSpec& spec = found[0];
  EXPECT_EQ(spec.type, AWEAVE_TCPIP);
  EXPECT_EQ(spec.serialNumber, kSerial);
  EXPECT_EQ(spec.module, kModule);
  EXPECT_EQ(spec.model, 19u);
  EXPECT_EQ(spec.ipAddress, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(spec.port, port);

  uint32_t other = aLink_CreateClient(spec.ipAddress, uint16_t(spec.port), 0);
  ASSERT_NE(other, 0u);
  EXPECT_TRUE(setOk(other, 2, 99));
  aLink_Destroy(&other);
  aLink_Destroy(&client);
}

TEST(ShareDiscovery, BeaconsFindANetworkServerButNotALocalOne) {
  if (!inNamespace("QW_NETNS_VETH")) GTEST_SKIP() << "needs the namespace's veth pair";
  if (std::string why = qwtest::MulticastInterfaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const uint32_t v0 = inet_addr("10.77.0.1"), v1 = inet_addr("10.77.0.2");
  SimModule module;
  uint16_t port = 0;
  uint32_t client = module.serve(false, v0, &port);
  ASSERT_NE(client, 0u);
  std::vector<linkSpec> found;
  EXPECT_EQ(aDiscovery_Enumerate_aWeaveModules(collect, &found, v1), 1);
  ASSERT_EQ(found.size(), 1u) << "beacons of one server are offered once";
  EXPECT_EQ(found[0].type, AWEAVE_TCPIP);
  EXPECT_EQ(found[0].ipAddress, v0);
  EXPECT_EQ(found[0].port, port);
  uint32_t other = aLink_CreateClient(found[0].ipAddress, uint16_t(found[0].port), 0);
  ASSERT_NE(other, 0u);
  EXPECT_TRUE(setOk(other, 2, 5));
  aLink_Destroy(&other);
  aLink_Destroy(&client);

  // The same module served locally: nothing answers beacons.
  client = module.serve(true, v0, &port);
  ASSERT_NE(client, 0u);
  found.clear();
  EXPECT_EQ(aDiscovery_Enumerate_aWeaveModules(collect, &found, v1), 0);
  EXPECT_TRUE(found.empty());
  aLink_Destroy(&client);
}

// A search's callback runs with no lock of the search held: it may start a server of its
// own on the network, which makes a beacon on the same interface lock.
TEST(ShareDiscovery, ACallbackOfABeaconSearchCanStartAServer) {
  if (!inNamespace("QW_NETNS_VETH")) GTEST_SKIP() << "needs the namespace's veth pair";
  if (std::string why = qwtest::MulticastInterfaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const uint32_t v0 = inet_addr("10.77.0.1"), v1 = inet_addr("10.77.0.2");
  SimModule modules(2);
  uint16_t port = 0;
  uint32_t first = modules.serve(false, v0, &port);
  ASSERT_NE(first, 0u);
  struct Seen {
    SimModule* modules;
    uint32_t v0;
    int calls = 0;
    bool lockHeld = false;
    uint32_t second = 0;
  } seen{&modules, v0};
  auto startAnother = [](const linkSpec*, bool* success, void* user) -> int {
    Seen* s = static_cast<Seen*>(user);
    *success = true;
    if (s->calls++ == 0) {
      s->lockHeld = zBeaconInterface_isLockedForTesting();
      uint16_t p = 0;
      s->second = s->modules->serve(false, s->v0, &p, 1);
    }
    return 1;
  };
  EXPECT_GE(aDiscovery_Enumerate_aWeaveModules(startAnother, &seen, v1), 1);
  EXPECT_FALSE(seen.lockHeld);
  EXPECT_NE(seen.second, 0u) << "the callback could not start a server";
  if (seen.second) aLink_Destroy(&seen.second);
  aLink_Destroy(&first);
}

}  // namespace
