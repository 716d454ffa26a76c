// Discovery pieces that need no bus and no network: linkSpec records, interface texts, the
// de-duplicating search.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "aDiscovery.h"
#include "aDiscovery_internal.h"

namespace {

// Checks that a new record is zero after its first four bytes, that a copy matches it byte for
// byte, and that destroying a record clears the caller's pointer.
TEST(DiscoveryTest, LinkSpecRecords) {
  linkSpec* spec = aLinkSpec_Create(TCPIP);
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->type, TCPIP);
  const auto* bytes = reinterpret_cast<const uint8_t*>(spec);
  // The loop starts at offset 4, past the bytes that hold the type checked above; every later byte
  // must be zero.
  for (size_t i = 4; i < sizeof *spec; ++i) ASSERT_EQ(bytes[i], 0) << i;
  spec->serialNumber = 0x40F5849A;
  linkSpec* copy = aLinkSpec_Copy(spec);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(memcmp(copy, spec, sizeof *spec), 0);
  EXPECT_EQ(aLinkSpec_Destroy(&copy), aErrNone);
  EXPECT_EQ(copy, nullptr);
  // The first Destroy set copy to nullptr, so this call gets no record and reports aErrParam.
  EXPECT_EQ(aLinkSpec_Destroy(&copy), aErrParam);
  EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
}

TEST(DiscoveryTest, ConvertsInterfaceAddresses) {
  char text[16];
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(inet_addr("10.77.0.1"), text, sizeof text), 9);
  EXPECT_STREQ(text, "10.77.0.1");
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(inet_addr("255.255.255.255"), text, sizeof text), 15);
  EXPECT_STREQ(text, "255.255.255.255");
  // Too small for every address: refused, the buffer untouched.
  memset(text, 'x', sizeof text);
  // 15 bytes cannot hold 15 characters plus the terminator, so even a short address is refused;
  // the size is judged against the longest address.
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(inet_addr("1.2.3.4"), text, 15), 0);
  EXPECT_EQ(text[0], 'x');
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(0, nullptr, 16), 0);

  uint32_t list[4];
  EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 4), 0);
  int n = aDiscovery_GetIPv4Interfaces(list, 4);
  EXPECT_GE(n, 0);
  EXPECT_LE(n, 4);
}

struct Seen {
  std::vector<linkSpec> specs;
  size_t stopAfter = 0;  // 0: never stop
  bool accept = true;
};

// Fails if success arrives already set, keeps a copy of each offered spec and answers with accept.
// It returns nonzero to go on, and 0 once stopAfter specs are recorded: with stopAfter 1 the first
// call leaves size 1, and 1 < 1 is false.
int Record(const linkSpec* spec, bool* success, void* user) {
  auto* seen = static_cast<Seen*>(user);
  EXPECT_FALSE(*success);
  seen->specs.push_back(*spec);
  *success = seen->accept;
  return seen->stopAfter == 0 || seen->specs.size() < seen->stopAfter;
}

// The record is zeroed first, so every field not set here is 0.
linkSpec Spec(linkType type, uint32_t serial, const char* ip, uint32_t port, uint32_t model = 0) {
  linkSpec s;
  memset(&s, 0, sizeof s);
  s.type = type;
  s.serialNumber = serial;
  s.ipAddress = inet_addr(ip);
  s.port = port;
  s.model = model;
  return s;
}

TEST(DiscoveryTest, SearchOffersEachModuleOnceAndStopsWhenAsked) {
  Seen seen;
  aDiscoverySearch search(Record, &seen);
  EXPECT_TRUE(search.offer(Spec(TCPIP, 1, "10.0.0.1", 8000)));
  // Same type, serial, address and port as the first offer, so it is dropped even though the model
  // differs; that is why specs[0].model stays 0.
  EXPECT_TRUE(search.offer(Spec(TCPIP, 1, "10.0.0.1", 8000, 7)));  // same module, heard again
  EXPECT_TRUE(search.offer(Spec(TCPIP, 1, "10.0.0.2", 8000)));
  EXPECT_TRUE(search.offer(Spec(TCPIP, 1, "10.0.0.1", 8001)));
  EXPECT_TRUE(search.offer(Spec(TCPIP, 2, "10.0.0.1", 8000)));
  EXPECT_TRUE(search.offer(Spec(AWEAVE_USB, 1, "10.0.0.1", 8000)));
  EXPECT_EQ(seen.specs.size(), 5u);
  EXPECT_EQ(search.accepted(), 5);
  EXPECT_EQ(seen.specs[0].model, 0u);

  Seen first;
  first.stopAfter = 1;
  aDiscoverySearch stopping(Record, &first);
  // Once the callback asks to stop, offer returns false; the later offer does not reach the
  // callback, so only one spec is recorded.
  EXPECT_FALSE(stopping.offer(Spec(TCPIP, 1, "10.0.0.1", 8000)));
  EXPECT_FALSE(stopping.offer(Spec(TCPIP, 2, "10.0.0.1", 8000)));
  EXPECT_TRUE(stopping.stopped());
  EXPECT_EQ(first.specs.size(), 1u);
  EXPECT_EQ(stopping.accepted(), 1);

  Seen declined;
  declined.accept = false;
  aDiscoverySearch declining(Record, &declined);
  declining.offer(Spec(TCPIP, 1, "10.0.0.1", 8000));
  // The callback still sees the spec, but accepted counts only specs whose callback set success.
  EXPECT_EQ(declining.accepted(), 0);
}

TEST(DiscoveryTest, KindsWithoutASearchFindNothingAndSayWhy) {
  Seen seen;
  // A kind without a search finds nothing and sets no error, and an unknown kind such as 99 also
  // finds nothing; a null callback is refused with aErrParam.
  EXPECT_EQ(aDiscovery_EnumerateModules(SERIAL, Record, &seen, 0), 0);
  EXPECT_EQ(aDiscovery_LastError(), aErrNone);
  EXPECT_EQ(aDiscovery_EnumerateModules(99, Record, &seen, 0), 0);
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, nullptr, nullptr, 0), 0);
  EXPECT_EQ(aDiscovery_LastError(), aErrParam);
  EXPECT_TRUE(seen.specs.empty());
}

TEST(DiscoveryTest, ServerKindsNeedTheSharingLibrary) {
  // This program does not link the sharing library, so nothing searches for servers.
  Seen seen;
  // With no search for server kinds, the call finds nothing and reports aErrUnimplemented.
  EXPECT_EQ(aDiscovery_EnumerateModules(AWEAVE, Record, &seen, 0), 0);
  EXPECT_EQ(aDiscovery_LastError(), aErrUnimplemented);
  EXPECT_TRUE(seen.specs.empty());
}

}  // namespace
