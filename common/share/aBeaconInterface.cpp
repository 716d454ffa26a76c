#include "aBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "aBeaconInterface_internal.h"
#include "aCzmq.h"
#include "aDebug.h"

// The beacon interface. CZMQ keeps one process-wide interface setting that it reads when a
// beacon is created and configured; the lock keeps two threads from creating beacons on
// each other's interface. The lock is a flag under a mutex rather than the mutex itself, so
// that waiting for it is bounded and releasing a lock that is not held is harmless.

namespace {

constexpr auto kBeaconLockWait = std::chrono::seconds(10);

struct BeaconState {
  std::mutex mutex;
  std::condition_variable released;
  bool held = false;
  std::string backup;
};

BeaconState& sBeacon() {
  static BeaconState state;
  return state;
}

bool sValidInterface(const char* iface) {
  if (!iface) return false;
  if (iface[0] == '\0' || strcmp(iface, "*") == 0) return true;
  struct in_addr address;
  return inet_pton(AF_INET, iface, &address) == 1;
}

bool sLock(const char* name) {
  BeaconState& b = sBeacon();
  aDEBUG_PRINTF(aDEBUG_BEACON, "%s PRE-LOCK\n", name);
  std::unique_lock<std::mutex> lock(b.mutex);
  if (!b.released.wait_for(lock, kBeaconLockWait, [&b] { return !b.held; })) return false;
  b.held = true;
  aDEBUG_PRINTF(aDEBUG_BEACON, "%s LOCKED\n", name);
  return true;
}

void sUnlock() {
  BeaconState& b = sBeacon();
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    b.held = false;
  }
  b.released.notify_one();
}

bool sHeld() {
  BeaconState& b = sBeacon();
  std::lock_guard<std::mutex> lock(b.mutex);
  return b.held;
}

// CZMQ initialises itself on first use of its settings: its signal handling is turned off
// before that.
void sSetInterface(const char* iface) {
  aCzmq_Prepare();
  zsys_set_interface(iface);
}

const char* sInterface() {
  aCzmq_Prepare();
  return zsys_interface();
}

}  // namespace

bool zBeaconInterface_setAndLock(const char* iface) {
  if (!sValidInterface(iface) || !sLock(__func__)) return false;
  sSetInterface(iface);
  return true;
}

void zBeaconInterface_unlock(void) {
  if (!sHeld()) return;
  aDEBUG_PRINTF(aDEBUG_BEACON, "%s: UNLOCKING\n", __func__);
  sUnlock();
}

bool zBeaconInterface_backupSetAndLock(const char* iface) {
  if (!sValidInterface(iface)) return false;
  BeaconState& b = sBeacon();
  // The backup's memory is reserved before the lock is taken, so nothing between taking
  // the lock and returning can fail.
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    if (b.backup.capacity() < 100) {
      aDEBUG_PRINTF(aDEBUG_BEACON, "%s Reserving memory for _backupInterface\n", __func__);
      b.backup.reserve(100);
    }
  }
  if (!sLock(__func__)) return false;
  const char* current = sInterface();
  b.backup.assign(current ? current : "");
  sSetInterface(iface);
  return true;
}

void zBeaconInterface_restoreAndUnlock(void) {
  if (!sHeld()) return;
  sSetInterface(sBeacon().backup.c_str());
  aDEBUG_PRINTF(aDEBUG_BEACON, "%s UNLOCKING\n", __func__);
  sUnlock();
}

const char* zBeaconInterface_get(void) { return sInterface(); }

const char* zBeaconInterface_getAndLock(void) {
  return sLock(__func__) ? sInterface() : nullptr;
}

const char* zBeaconInterface_getBackup(void) { return sBeacon().backup.c_str(); }

const char* zBeaconInterface_getBackupAndLock(void) {
  return sLock(__func__) ? sBeacon().backup.c_str() : nullptr;
}

aErr zBeaconInterface_newBeacon(const char* iface, int port, zactor_t** beacon, char** host) {
  *beacon = nullptr;
  *host = nullptr;
  if (!sValidInterface(iface)) return aErrParam;
  if (!zBeaconInterface_setAndLock(iface)) return aErrBusy;
  *beacon = zactor_new(zbeacon, nullptr);
  if (*beacon) {
    zsock_send(*beacon, "si", "CONFIGURE", port);
    *host = zstr_recv(*beacon);
  }
  const bool ok = *beacon && *host && **host;
  if (!ok) {
    zactor_destroy(beacon);
    zstr_free(host);
  }
  zBeaconInterface_unlock();
  return ok ? aErrNone : aErrIO;
}

bool zBeaconInterface_isLockedForTesting(void) { return sHeld(); }
