// TCP/IP discovery against qwsim, inside the private network namespace of tests/support/netns-run:
// the host end of the veth pair is 10.77.0.1, the simulator answers from 10.77.0.2.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "QwsimHarness.h"
#include "aDiscovery.h"
#include "aLink.h"

using namespace qwtest;

namespace {

const char* kHost = "10.77.0.1";
const char* kPeer = "10.77.0.2";

bool InNamespace() {
  const char* veth = std::getenv("QW_NETNS_VETH");
  return veth && std::string(veth) == "1";
}

struct Found {
  std::vector<linkSpec> specs;
};

int Collect(const linkSpec* spec, bool* success, void* user) {
  static_cast<Found*>(user)->specs.push_back(*spec);
  *success = true;
  return 1;
}

bool EmptyFrom(const aPacket* p, void* address) {
  return p->length == 0 && p->address == *static_cast<uint8_t*>(address);
}

// Opens a link to the module offered, asks for its presence and closes the link again,
// while the search goes on.
int OpenAndAsk(const linkSpec* spec, bool* success, void* user) {
  uint32_t id = aLink_CreateTCPIP(spec->serialNumber, spec->ipAddress, static_cast<uint16_t>(spec->port));
  if (id == 0) return 1;
  uint8_t address = static_cast<uint8_t>(spec->module);
  aPacket* request = aPacket_CreateWithData(aLinkPresenceAddress, 0, &address);
  if (request && aLink_PutPacket(id, request) == aErrNone) {
    aPacket* reply = aLink_AwaitFirst(id, EmptyFrom, &address, 5000);
    if (reply) {
      ++*static_cast<int*>(user);
      *success = true;
    }
    aPacket_Destroy(&reply);
  }
  aPacket_Destroy(&request);
  aLink_Destroy(&id);
  return 1;
}

// Two modules with their own TCP port, one of them a routing module with a module behind
// it on its bus.
class DiscoveryNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InNamespace()) GTEST_SKIP() << "needs the private namespace of tests/support/netns-run";
    if (std::string why = MulticastInterfaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
    dir_ = makeTempDir("discovery");
    json behind = {{"serial", "2181F0EE"}, {"model", 13}, {"address", 8}};
    json cfg = {{"bind", kPeer},
                {"discovery", kPeer},
                {"modules", json::array({{{"serial", "40F5849A"}, {"model", 19}, {"address", 2}, {"tcp", 0}},
                                         {{"serial", "D272031D"},
                                          {"model", 17},
                                          {"address", 4},
                                          {"tcp", 0},
                                          {"behind", json::array({behind})}}})}};
    writeFile(dir_ + "/config.json", cfg.dump());
    sim_ = std::make_unique<Sim>(std::vector<std::string>{"--config", dir_ + "/config.json", "--report",
                                                          dir_ + "/report.json"});
  }

  void TearDown() override {
    sim_.reset();
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  json Report() {
    EXPECT_EQ(sim_->stop(), 0);
    return json::parse(readFile(dir_ + "/report.json"));
  }

  std::string dir_;
  std::unique_ptr<Sim> sim_;
};

TEST_F(DiscoveryNet, ReportsEachModuleOnceWhateverInterfaceItAnswersOn) {
  Found found;
  EXPECT_EQ(int(aDiscovery_EnumerateModules(TCPIP, Collect, &found, 0)), 2);
  EXPECT_EQ(aDiscovery_LastError(), aErrNone);
  std::map<uint32_t, linkSpec> bySerial;
  for (const linkSpec& s : found.specs) bySerial[s.serialNumber] = s;
  EXPECT_EQ(found.specs.size(), 2u);
  ASSERT_EQ(bySerial.size(), 2u);

  const linkSpec& direct = bySerial.at(0x40F5849A);
  EXPECT_EQ(direct.type, TCPIP);
  EXPECT_EQ(direct.module, 2u);
  EXPECT_EQ(direct.router, 2u);
  EXPECT_EQ(direct.routerSerialNumber, 0x40F5849Au);
  EXPECT_EQ(direct.model, 19u);
  EXPECT_EQ(direct.ipAddress, inet_addr(kPeer));
  EXPECT_EQ(direct.port, sim_->port(0));

  // The routing module answers for itself; the module behind it is reached through it and
  // has no answer of its own.
  const linkSpec& router = bySerial.at(0xD272031D);
  EXPECT_EQ(router.module, 4u);
  EXPECT_EQ(router.model, 17u);
  EXPECT_EQ(router.port, sim_->port(1));
  EXPECT_EQ(bySerial.count(0x2181F0EE), 0u);

  // The request went out of both local interfaces and was answered on each: the
  // duplicates above were dropped, not missing.
  json rep = Report();
  EXPECT_EQ(rep["discovery"]["requests"], 2);
  EXPECT_EQ(rep["discovery"]["answers"], 4);
}

TEST_F(DiscoveryNet, FindsByInterfaceAndSerialNumber) {
  struct Row {
    const char* iface;  // nullptr: any interface
    uint32_t serial;
    bool found;
  } rows[] = {
      {nullptr, 0xD272031D, true},
      {kHost, 0x40F5849A, true},
      {"127.0.0.1", 0x40F5849A, true},  // loopback counts as any interface
      {kHost, 0x2181F0EE, false},       // behind the routing module
      {kHost, 0x12345678, false},
  };
  for (const Row& row : rows) {
    uint32_t iface = row.iface ? inet_addr(row.iface) : 0;
    linkSpec* spec = aDiscovery_FindModule(TCPIP, row.serial, iface);
    EXPECT_EQ(spec != nullptr, row.found) << (row.iface ? row.iface : "any") << " " << std::hex << row.serial;
    if (spec) {
      EXPECT_EQ(spec->serialNumber, row.serial);
      EXPECT_EQ(spec->ipAddress, inet_addr(kPeer));
      aLinkSpec_Destroy(&spec);
    }
  }
  linkSpec* first = aDiscovery_FindFirstModule(TCPIP, inet_addr(kHost));
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->serialNumber == 0x40F5849A || first->serialNumber == 0xD272031D);
  aLinkSpec_Destroy(&first);
}

// A callback may connect to the module it is offered and talk to it.
TEST_F(DiscoveryNet, ACallbackMayOpenTheModuleItIsOffered) {
  int answered = 0;
  EXPECT_EQ(int(aDiscovery_EnumerateModules(TCPIP, OpenAndAsk, &answered, inet_addr(kHost))), 2);
  EXPECT_EQ(answered, 2);
}

// Something on the network keeps sending datagrams of every length to the answer port: the
// search still ends on time and reports only real answers.
TEST_F(DiscoveryNet, JunkOnTheAnswerPortNeitherExtendsTheSearchNorBecomesAModule) {
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread junk([&] {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9889);
    to.sin_addr.s_addr = inet_addr(kHost);
    // Serial bytes at 4..7 that no module has; every length but the answer's.
    uint8_t bytes[64];
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = uint8_t(0xA0 + i);
    const size_t lengths[] = {0, 1, 8, 12, 13, 15, 17, 32, 64};
    for (int i = 0; i < 3000 && !stop; ++i) {  // at most about 30 s
      size_t n = lengths[i % (sizeof lengths / sizeof lengths[0])];
      if (sendto(s, bytes, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0) ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(s);
  });

  Found found;
  auto start = Clock::now();
  uint8_t accepted = aDiscovery_EnumerateModules(TCPIP, Collect, &found, 0);
  auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
  int sentDuringSearch = sent;
  stop = true;
  junk.join();

  EXPECT_GT(sentDuringSearch, 20);
  // The answer window is 2 s; the bound is loose for a loaded machine, but far below the
  // sender's 30 s.
  EXPECT_LT(seconds, 12.0);
  EXPECT_EQ(int(accepted), 2);
  ASSERT_EQ(found.specs.size(), 2u);
  for (const linkSpec& s : found.specs) {
    EXPECT_TRUE(s.serialNumber == 0x40F5849A || s.serialNumber == 0xD272031D) << std::hex << s.serialNumber;
    EXPECT_EQ(s.ipAddress, inet_addr(kPeer));
  }
}

}  // namespace
