// Links with sharing on, inside a private network namespace (tests/support/netns-run): the first
// Link serves the module, others find the server and use the module as its clients.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "ApiTestSupport.h"
#include "SetReply.h"
#include "aLink.h"
#include "aTime.h"

using namespace Vantorel::Quarkwire;
using namespace apitest;

namespace {

// A set of a 32-bit option and its reply, which must carry exactly the value sent.
bool setAndCheck(Link& link, uint8_t option, uint32_t value) {
  return setreply::set(link, kAddress, kTestEntity, option, value) == setreply::Reply::Ok;
}

struct Samples {
  std::atomic<int> count{0};
};

uint8_t countSample(const aPacket*, void* user) {
  ++static_cast<Samples*>(user)->count;
  return 0;
}

TEST(LinkSharing, TheFirstLinkServesAndTheOthersFindItAndShareTheModule) {
  const char* netns = std::getenv("QW_NETNS");
  if (!netns || std::string(netns) != "1") GTEST_SKIP() << "needs a private network namespace";
  if (std::string why = qwtest::MulticastInterfaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string dir = qwtest::makeTempDir("apishare");
  json m = moduleConfig();
  m["entities"][0]["options"]["8"] = {{"type", "int"}, {"value", 0}, {"writable", true}};
  m["entities"][0]["options"]["9"] = {{"type", "int"}, {"value", 0}, {"writable", true}};
  m["streams"] = json::array({{{"command", kTestEntity}, {"option", 6}, {"kind", 3}, {"period_ms", 20}}});
  qwtest::Sim sim = startSim(dir, m);

  // Default settings: sharing on, loopback only.
  Link served(tcpSpec(sim.port()), "served");
  ASSERT_EQ(served.connect(), aErrNone);
  aWeaveConfig config;
  ASSERT_EQ(served.getConfig(&config), aErrNone);
  EXPECT_NE(config.port, 0);
  EXPECT_EQ(config.networkInterface, htonl(INADDR_LOOPBACK));

  // Another Link finds the server by the loopback probe.
  Link found("found");
  ASSERT_EQ(found.discoverAndConnect(AWEAVE, kSerial), aErrNone);
  linkSpec spec;
  ASSERT_EQ(found.getLinkSpecifier(&spec), aErrNone);
  EXPECT_EQ(spec.type, AWEAVE_TCPIP);
  EXPECT_EQ(spec.port, config.port);

  // One that asks for the module directly is refused (it is served) and falls back to the
  // server.
  Link fallback("fallback");
  ASSERT_EQ(fallback.discoverAndConnect(TCPIP, kSerial), aErrNone);
  ASSERT_EQ(fallback.getLinkSpecifier(&spec), aErrNone);
  EXPECT_TRUE(isAWEAVE(spec.type));

  // All three at once, each on its own option: every reply is the one asked for.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  Link* links[3] = {&served, &found, &fallback};
  const uint8_t options[3] = {3, 8, 9};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      for (uint32_t n = 0; n < 150; ++n)
        if (!setAndCheck(*links[i], options[i], uint32_t(i) << 24 | n)) ++bad;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);

  // Stream samples reach both Links that asked for them.
  Samples a, b;
  ASSERT_EQ(served.registerStreamCallback(kAddress, kTestEntity, 6, 0, true, countSample, &a), aErrNone);
  ASSERT_EQ(found.registerStreamCallback(kAddress, kTestEntity, 6, 0, true, countSample, &b), aErrNone);
  const uint64_t end = aTime_GetMonotonicMS() + 5000;
  while ((a.count < 5 || b.count < 5) && aTime_GetMonotonicMS() < end) aTime_MSSleep(10);
  EXPECT_GE(a.count, 5);
  EXPECT_GE(b.count, 5);
  found.registerStreamCallback(kAddress, kTestEntity, 6, 0, false, nullptr, nullptr);
  served.registerStreamCallback(kAddress, kTestEntity, 6, 0, false, nullptr, nullptr);

  // The served Link's disconnect takes the server and the direct link with it.
  EXPECT_EQ(fallback.disconnect(), aErrNone);
  EXPECT_EQ(found.disconnect(), aErrNone);
  EXPECT_EQ(served.disconnect(), aErrNone);
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
