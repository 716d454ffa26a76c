// The beacon-interface lock and its scope guard: CZMQ's process-wide beacon interface,
// overridden by one thread at a time.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "aBeaconInterface.h"
#include "aBeaconInterface_internal.h"

namespace {

// The interface in force at the start is saved here and put back at the end, so later tests find
// the process-wide value as it was.
TEST(BeaconInterfaceTest, BeaconInterfaceLockTakesOnlyValidTexts) {
  const std::string before = zBeaconInterface_get();
  // Each of these texts is refused by both setters, and a refusal leaves the lock free.
  for (const char* bad : {"eth0", "1.2.3", "1.2.3.4.5", "10.0.0.1 "}) {
    EXPECT_FALSE(zBeaconInterface_setAndLock(bad)) << bad;
    EXPECT_FALSE(zBeaconInterface_backupSetAndLock(bad)) << bad;
    EXPECT_FALSE(zBeaconInterface_isLockedForTesting()) << bad;
  }
  EXPECT_FALSE(zBeaconInterface_setAndLock(nullptr));
  // Each accepted text is stored exactly as given, including the empty text, so get() returns it
  // unchanged.
  for (const char* good : {"*", "", "10.77.0.1"}) {
    ASSERT_TRUE(zBeaconInterface_setAndLock(good)) << good;
    EXPECT_TRUE(zBeaconInterface_isLockedForTesting());
    EXPECT_STREQ(zBeaconInterface_get(), good);
    zBeaconInterface_unlock();
    EXPECT_FALSE(zBeaconInterface_isLockedForTesting());
  }
  // Releasing a lock nobody holds changes nothing.
  zBeaconInterface_unlock();
  // restoreAndUnlock with no lock held also leaves the lock free.
  zBeaconInterface_restoreAndUnlock();
  EXPECT_FALSE(zBeaconInterface_isLockedForTesting());

  ASSERT_TRUE(zBeaconInterface_setAndLock(before.c_str()));
  zBeaconInterface_unlock();
}

TEST(BeaconInterfaceTest, BackupIsRestoredAndTheLockFreedOnEveryExit) {
  ASSERT_TRUE(zBeaconInterface_setAndLock("10.1.1.1"));
  zBeaconInterface_unlock();

  ASSERT_TRUE(zBeaconInterface_backupSetAndLock("10.2.2.2"));
  EXPECT_STREQ(zBeaconInterface_get(), "10.2.2.2");
  EXPECT_STREQ(zBeaconInterface_getBackup(), "10.1.1.1");
  zBeaconInterface_restoreAndUnlock();
  EXPECT_STREQ(zBeaconInterface_get(), "10.1.1.1");
  EXPECT_FALSE(zBeaconInterface_isLockedForTesting());

  // A search that fails inside the override, by return or by exception, leaves the
  // interface as it was and the lock free.
  auto failing = [](bool shouldThrow) -> bool {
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
    // A refused text leaves the guard unheld, and destroying it leaves the interface untouched.
    zBeaconInterfaceOverride invalid("eth0");
    EXPECT_FALSE(invalid.held());
  }
  EXPECT_STREQ(zBeaconInterface_get(), "10.1.1.1");

  // The lock serialises holders across threads.
  ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
  auto other = std::async(std::launch::async, [] {
    bool ok = zBeaconInterface_setAndLock("10.4.4.4");
    if (ok) zBeaconInterface_unlock();
    return ok;
  });
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  zBeaconInterface_unlock();
  EXPECT_TRUE(other.get());
  EXPECT_STREQ(zBeaconInterface_get(), "10.4.4.4");

  // Leaves the empty text in force and the lock free.
  ASSERT_TRUE(zBeaconInterface_setAndLock(""));
  zBeaconInterface_unlock();
}

}  // namespace
