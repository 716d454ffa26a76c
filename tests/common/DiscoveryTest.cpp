// Discovery pieces that need no bus and no network: linkSpec records, interface texts, the
// beacon-interface lock and its scope guard, the de-duplicating search.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "aDiscovery.h"
#include "aDiscovery_internal.h"

namespace {

TEST(DiscoveryTest, LinkSpecRecords) {
  // aLinkSpec_Create sets the type and zeroes the rest. The loop starts at byte 4 because the type
  // fills the first four bytes.
  linkSpec* spec = aLinkSpec_Create(TCPIP);
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->type, TCPIP);
  const auto* bytes = reinterpret_cast<const uint8_t*>(spec);
  for (size_t i = 4; i < sizeof *spec; ++i) ASSERT_EQ(bytes[i], 0) << i;
  spec->serialNumber = 0x40F5849A;
  // The copy must match the original byte for byte.
  linkSpec* copy = aLinkSpec_Copy(spec);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(memcmp(copy, spec, sizeof *spec), 0);
  // Destroy sets the caller's pointer to null, so a second call sees null and returns aErrParam.
  EXPECT_EQ(aLinkSpec_Destroy(&copy), aErrNone);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(aLinkSpec_Destroy(&copy), aErrParam);
  EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
}

TEST(DiscoveryTest, ConvertsInterfaceAddresses) {
  char text[16];
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(inet_addr("10.77.0.1"), text, sizeof text), 9);
  EXPECT_STREQ(text, "10.77.0.1");
  // The longest address is 15 characters, so the buffer needs 16 bytes including the terminator.
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(inet_addr("255.255.255.255"), text, sizeof text), 15);
  EXPECT_STREQ(text, "255.255.255.255");
  // Too small for every address: refused, the buffer untouched.
  memset(text, 'x', sizeof text);
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(inet_addr("1.2.3.4"), text, 15), 0);
  EXPECT_EQ(text[0], 'x');
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(0, nullptr, 16), 0);

  uint32_t list[4];
  EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 4), 0);
  // The count depends on the host, so only the range is checked: never below 0 and never above the
  // capacity of 4.
  int n = aDiscovery_GetIPv4Interfaces(list, 4);
  EXPECT_GE(n, 0);
  EXPECT_LE(n, 4);
}

TEST(DiscoveryTest, BeaconInterfaceLockTakesOnlyValidTexts) {
  // The current value is saved so the test can put it back at the end for later tests.
  const std::string before = zBeaconInterface_get();
  // Only "*", the empty text or four dotted numbers are taken; an interface name, too few or too
  // many parts, or a trailing space is refused, and a refused text leaves the lock free.
  for (const char* bad : {"eth0", "1.2.3", "1.2.3.4.5", "10.0.0.1 "}) {
    EXPECT_FALSE(zBeaconInterface_setAndLock(bad)) << bad;
    EXPECT_FALSE(zBeaconInterface_backupSetAndLock(bad)) << bad;
    EXPECT_FALSE(zBeaconInterface_isLockedForTesting()) << bad;
  }
  EXPECT_FALSE(zBeaconInterface_setAndLock(nullptr));
  for (const char* good : {"*", "", "10.77.0.1"}) {
    // Each accepted text takes the lock and keeps it until zBeaconInterface_unlock.
    ASSERT_TRUE(zBeaconInterface_setAndLock(good)) << good;
    EXPECT_TRUE(zBeaconInterface_isLockedForTesting());
    EXPECT_STREQ(zBeaconInterface_get(), good);
    zBeaconInterface_unlock();
    EXPECT_FALSE(zBeaconInterface_isLockedForTesting());
  }
  // Releasing a lock nobody holds changes nothing.
  zBeaconInterface_unlock();
  zBeaconInterface_restoreAndUnlock();
  EXPECT_FALSE(zBeaconInterface_isLockedForTesting());

  ASSERT_TRUE(zBeaconInterface_setAndLock(before.c_str()));
  zBeaconInterface_unlock();
}

TEST(DiscoveryTest, BackupIsRestoredAndTheLockFreedOnEveryExit) {
  ASSERT_TRUE(zBeaconInterface_setAndLock("10.1.1.1"));
  zBeaconInterface_unlock();

  // Saves the current value as the backup, sets the new one and locks; restoreAndUnlock puts the
  // backup back and frees the lock.
  ASSERT_TRUE(zBeaconInterface_backupSetAndLock("10.2.2.2"));
  EXPECT_STREQ(zBeaconInterface_get(), "10.2.2.2");
  EXPECT_STREQ(zBeaconInterface_getBackup(), "10.1.1.1");
  zBeaconInterface_restoreAndUnlock();
  EXPECT_STREQ(zBeaconInterface_get(), "10.1.1.1");
  EXPECT_FALSE(zBeaconInterface_isLockedForTesting());

  // A search that fails inside the override, by return or by exception, leaves the
  // interface as it was and the lock free.
  auto failing = [](bool shouldThrow) -> bool {
    // The guard takes the lock and sets the value on construction, and its destructor restores the
    // value and frees the lock whether the lambda returns or throws.
    zBeaconInterfaceOverride guard("10.3.3.3");
    EXPECT_TRUE(guard.held());
    EXPECT_STREQ(zBeaconInterface_get(), "10.3.3.3");
    if (shouldThrow) throw std::runtime_error("search failed");
    return false;
  };
  EXPECT_FALSE(failing(false));
  EXPECT_STREQ(zBeaconInterface_get(), "10.1.1.1");
  EXPECT_FALSE(zBeaconInterface_isLockedForTesting());
  EXPECT_THROW(failing(true), std::runtime_error);
  EXPECT_STREQ(zBeaconInterface_get(), "10.1.1.1");
  EXPECT_FALSE(zBeaconInterface_isLockedForTesting());

  {
    // An invalid text leaves the guard not holding the lock, and the value is left unchanged.
    zBeaconInterfaceOverride invalid("eth0");
    EXPECT_FALSE(invalid.held());
  }
  EXPECT_STREQ(zBeaconInterface_get(), "10.1.1.1");

  // The lock serialises holders across threads.
  ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
  // The other thread's setAndLock waits while this thread holds the lock, so it is still pending
  // after 200 ms; once unlocked it goes on and its value stays.
  auto other = std::async(std::launch::async, [] {
    bool ok = zBeaconInterface_setAndLock("10.4.4.4");
    if (ok) zBeaconInterface_unlock();
    return ok;
  });
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  zBeaconInterface_unlock();
  EXPECT_TRUE(other.get());
  EXPECT_STREQ(zBeaconInterface_get(), "10.4.4.4");

  // Leaves the value empty and the lock free for the tests that follow.
  ASSERT_TRUE(zBeaconInterface_setAndLock(""));
  zBeaconInterface_unlock();
}

// Collects each spec passed to the callback. stopAfter ends the search after that many specs, and
// accept is what the callback reports as success.
struct Seen {
  std::vector<linkSpec> specs;
  size_t stopAfter = 0;  // 0: never stop
  bool accept = true;
};

// Discovery callback: success must arrive false and is set to accept. A non-zero return asks for
// more. With stopAfter 1, the first spec makes size 1, which is not below 1, so it returns 0.
int Record(const linkSpec* spec, bool* success, void* user) {
  auto* seen = static_cast<Seen*>(user);
  EXPECT_FALSE(*success);
  seen->specs.push_back(*spec);
  *success = seen->accept;
  return seen->stopAfter == 0 || seen->specs.size() < seen->stopAfter;
}

linkSpec Spec(linkType type, uint32_t serial, const char* ip, uint32_t port, uint32_t model = 0) {
  linkSpec s;
  // Zeroed first so padding and unset fields compare equal between specs.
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
  // Only the first five offers are forwarded; the second repeats type, serial, address and port
  // with a new model and is dropped. The first spec keeps model 0. offer returns true while the
  // search goes on.
  EXPECT_TRUE(search.offer(Spec(TCPIP, 1, "10.0.0.1", 8000)));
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
  // The callback asks to stop after the first spec, so that offer already returns false and the
  // next offer is not forwarded.
  EXPECT_FALSE(stopping.offer(Spec(TCPIP, 1, "10.0.0.1", 8000)));
  EXPECT_FALSE(stopping.offer(Spec(TCPIP, 2, "10.0.0.1", 8000)));
  EXPECT_TRUE(stopping.stopped());
  EXPECT_EQ(first.specs.size(), 1u);
  EXPECT_EQ(stopping.accepted(), 1);

  Seen declined;
  declined.accept = false;
  aDiscoverySearch declining(Record, &declined);
  declining.offer(Spec(TCPIP, 1, "10.0.0.1", 8000));
  // accepted counts only specs the callback marked as a success.
  EXPECT_EQ(declining.accepted(), 0);
}

TEST(DiscoveryTest, KindsWithoutASearchFindNothingAndSayWhy) {
  Seen seen;
  // SERIAL has no search here, so nothing is found, with aErrNone. An unknown kind also finds
  // nothing, and a null callback gives aErrParam. None of these leave the beacon lock held.
  EXPECT_EQ(aDiscovery_EnumerateModules(SERIAL, Record, &seen, 0), 0);
  EXPECT_EQ(aDiscovery_LastError(), aErrNone);
  EXPECT_EQ(aDiscovery_EnumerateModules(99, Record, &seen, 0), 0);
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, nullptr, nullptr, 0), 0);
  EXPECT_EQ(aDiscovery_LastError(), aErrParam);
  EXPECT_TRUE(seen.specs.empty());
  EXPECT_FALSE(zBeaconInterface_isLockedForTesting());
}

}  // namespace
