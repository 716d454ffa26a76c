#pragma once
// The network interface on which CZMQ makes beacons, and the process-wide lock that keeps
// two threads from making beacons on each other's interface.

// The network interface on which CZMQ creates beacons, overridden for the span of one beacon
// creation or search. The override is guarded by one process-wide lock, which is not
// reentrant: pair setAndLock with unlock and backupSetAndLock with restoreAndUnlock.
//
// Taking the lock waits at most 10 seconds (the library holds it only while it makes and
// configures one beacon, never across a search or a callback); a call that cannot get it in
// that time fails as if nothing had been asked.
//
// An interface text is valid when it is a dotted IPv4 address, "" (CZMQ's own choice) or
// "*" (every interface). An invalid text (null, an interface name) gives false and takes
// no lock; otherwise the call returns true with the lock held and the setting changed.
bool zBeaconInterface_setAndLock(const char* iface);
// Releases the lock; does nothing when it is not held.
void zBeaconInterface_unlock(void);
// As setAndLock, after saving the current setting; restoreAndUnlock puts the saved setting
// back and releases the lock (it does nothing when the lock is not held).
bool zBeaconInterface_backupSetAndLock(const char* iface);
void zBeaconInterface_restoreAndUnlock(void);
// The current setting (CZMQ's), read without the lock. getAndLock takes the lock first and
// gives null when it cannot; the caller releases it with zBeaconInterface_unlock. The text
// stays valid until the setting changes.
const char* zBeaconInterface_get(void);
const char* zBeaconInterface_getAndLock(void);
// The setting saved by the last backupSetAndLock (same lock rules as above).
const char* zBeaconInterface_getBackup(void);
const char* zBeaconInterface_getBackupAndLock(void);

// Holds CZMQ's beacon interface overridden for its lifetime: backupSetAndLock on
// construction; restoreAndUnlock on destruction, whatever way the scope is left.
class zBeaconInterfaceOverride {
 public:
  explicit zBeaconInterfaceOverride(const char* iface)
      : held_(zBeaconInterface_backupSetAndLock(iface)) {}
  ~zBeaconInterfaceOverride() {
    if (held_) zBeaconInterface_restoreAndUnlock();
  }
  zBeaconInterfaceOverride(const zBeaconInterfaceOverride&) = delete;
  zBeaconInterfaceOverride& operator=(const zBeaconInterfaceOverride&) = delete;

  // False when the interface text was invalid or the lock could not be had.
  bool held() const { return held_; }

 private:
  bool held_;
};

