#pragma once
// Discovery internals shared by its enumerations and by the link-sharing server, and test
// hooks. Not part of the library's public interface.

#include <netinet/in.h>

#include <cstdint>
#include <vector>

#include "aDiscovery.h"

// Sets the calling thread's aDiscovery_LastError.
void aDiscovery_SetLastError(aErr err);

// One search's record of the linkSpecs already reported, so that a module heard twice (on
// two interfaces, or in two beacons of one server) reaches the callback once. Two specs
// are the same module when type, serial number, IP address and port are equal.
class aDiscoverySearch {
 public:
  aDiscoverySearch(aDiscoveryModuleFoundProc callback, void* user)
      : callback_(callback), user_(user) {}

  // Hands spec to the callback unless an equal one was offered before in this search.
  // Returns false once the callback has asked to stop.
  bool offer(const linkSpec& spec);

  bool stopped() const { return stopped_; }
  uint8_t accepted() const { return accepted_; }

 private:
  aDiscoveryModuleFoundProc callback_;
  void* user_;
  std::vector<linkSpec> seen_;
  uint8_t accepted_ = 0;
  bool stopped_ = false;
};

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

// Test hook: whether some thread holds the beacon-interface lock.
bool zBeaconInterface_isLockedForTesting(void);
