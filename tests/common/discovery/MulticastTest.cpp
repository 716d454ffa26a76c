// Runs under tests/support/netns-run: every socket here lives in a private network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "aDebug.h"
#include "aMulticast.h"
#include "aTime.h"
#include "Emulation.h"

namespace {

// The result is in network byte order, as the multicast calls take it.
uint32_t Addr(const char* text) { return inet_addr(text); }

// True only when the variable is set and equals value exactly.
bool EnvIs(const char* name, const char* value) {
  const char* v = getenv(name);
  return v != nullptr && strcmp(v, value) == 0;
}

// Skips rather than fails outside the namespace or without a multicast interface. The last line
// has no semicolon, so the caller's own semicolon ends it.
#define REQUIRE_NAMESPACE()                                                                        \
  if (!EnvIs("QW_NETNS", "1")) GTEST_SKIP() << "no private network namespace (run "               \
                                               "through tests/support/netns-run as root)";                 \
  if (std::string why = qwtest::MulticastInterfaceUnavailable(); !why.empty()) GTEST_SKIP() << why

// Every call on a missing handle returns -2, whether Destroy gets a pointer to null or a null
// pointer.
TEST(aMulticastTest, NullHandles) {
  char buf[4];
  aMulticast* none = nullptr;
  EXPECT_EQ(aMulticast_Send(nullptr, "x", 1), -2);
  EXPECT_EQ(aMulticast_Receive(nullptr, buf, sizeof buf), -2);
  EXPECT_EQ(aMulticast_Destroy(&none), -2);
  EXPECT_EQ(aMulticast_Destroy(nullptr), -2);
}

TEST(aMulticastTest, SendAndReceiveInsideTheNamespace) {
  REQUIRE_NAMESPACE();
  struct Row {
    const char* name;
    const char* senderIface;
    const char* receiverIface;
    const char* group;
    uint16_t port;
    bool needsVeth;
  } rows[] = {
      {"loopback", "127.0.0.1", "127.0.0.1", "224.0.0.7", 9850, false},
      {"loopback by default", "0.0.0.0", "0.0.0.0", "224.0.0.7", 9951, false},
      {"veth pair", "10.77.0.1", "10.77.0.2", "232.2.2.2", 9888, true},
  };
  for (const Row& r : rows) {
    // Inside the namespace a missing veth pair counts as a failure, not a skip, and only its row
    // is given up.
    if (r.needsVeth && !EnvIs("QW_NETNS_VETH", "1")) {
      ADD_FAILURE() << r.name << ": the namespace has no veth pair";
      continue;
    }
    // The last argument picks the role: true sends, false receives. The receiver is made first, so
    // it has joined the group before anything is sent.
    aMulticast* rx = aMulticast_Create(Addr(r.receiverIface), Addr(r.group), r.port, false);
    aMulticast* tx = aMulticast_Create(Addr(r.senderIface), Addr(r.group), r.port, true);
    ASSERT_NE(rx, nullptr) << r.name;
    ASSERT_NE(tx, nullptr) << r.name;

    const std::string message = std::string("hello over ") + r.name;
    std::string got;
    // Each receive waits at most one second; a few sends cover a datagram lost while an
    // interface settles.
    for (int attempt = 0; attempt < 3 && got.empty(); ++attempt) {
      EXPECT_EQ(aMulticast_Send(tx, message.data(), message.size()),
                static_cast<int>(message.size()))
          << r.name;
      char buf[256];
      int n = aMulticast_Receive(rx, buf, sizeof buf);
      // A time-out or error leaves got empty, so the loop sends again.
      if (n > 0) got.assign(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, message) << r.name;

    // Each socket has one role.
    char buf[8];
    // Using a socket in the role it was not made for returns -3.
    EXPECT_EQ(aMulticast_Send(rx, "x", 1), -3) << r.name;
    EXPECT_EQ(aMulticast_Receive(tx, buf, sizeof buf), -3) << r.name;

    EXPECT_EQ(aMulticast_Destroy(&tx), 0) << r.name;
    EXPECT_EQ(aMulticast_Destroy(&rx), 0) << r.name;
    // A successful Destroy clears the caller's handle.
    EXPECT_EQ(tx, nullptr);
    EXPECT_EQ(rx, nullptr);
  }
}

TEST(aMulticastTest, ReceiveGivesUpAfterAboutOneSecond) {
  REQUIRE_NAMESPACE();
  // Nothing sends to port 9852, so the receive can only time out with -1.
  aMulticast* rx = aMulticast_Create(0, Addr("224.0.0.7"), 9852, false);
  ASSERT_NE(rx, nullptr);
  char buf[16];
  uint64_t start = aTime_GetMonotonicMS();
  EXPECT_EQ(aMulticast_Receive(rx, buf, sizeof buf), -1);
  uint64_t elapsed = aTime_GetMonotonicMS() - start;
  // The upper bound leaves room for a loaded machine; the lower one shows the call really waited.
  EXPECT_GE(elapsed, 900u);
  EXPECT_LT(elapsed, 5000u);
  aMulticast_Destroy(&rx);
}

TEST(aMulticastTest, FailedCreationCleansUpAndTracesOnlyWhenAsked) {
  REQUIRE_NAMESPACE();
  // 10.0.0.1 is no multicast group, so joining it fails after the socket exists.
  testing::internal::CaptureStdout();
  // Debugging is off, so the failed creation must print nothing.
  EXPECT_EQ(aMulticast_Create(0, Addr("10.0.0.1"), 9853, true), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // Turns on the multicast trace, and turns it off again below, after the capture.
  aQuarkwireDebuggingEnable = 1;
  aQuarkwireDebuggingLevel = aDEBUG_MULTICAST;
  testing::internal::CaptureStdout();
  EXPECT_EQ(aMulticast_Create(0, Addr("10.0.0.1"), 9853, true), nullptr);
  std::string trace = testing::internal::GetCapturedStdout();
  aQuarkwireDebuggingEnable = 0;
  aQuarkwireDebuggingLevel = 0;
  EXPECT_NE(trace.find("JoinMulticastGroup: setsockopt failed"), std::string::npos) << trace;
  EXPECT_NE(trace.find("in cleanup function"), std::string::npos) << trace;

  // A receiver port can be bound only once: the second receiver fails and is cleaned up.
  aMulticast* first = aMulticast_Create(0, Addr("224.0.0.7"), 9854, false);
  ASSERT_NE(first, nullptr);
  // Port 9854 is still bound by first, so this creation fails and returns nullptr.
  EXPECT_EQ(aMulticast_Create(0, Addr("224.0.0.7"), 9854, false), nullptr);
  aMulticast_Destroy(&first);
}

}  // namespace
