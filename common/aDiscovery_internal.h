#pragma once
// Discovery internals shared by its enumerations and by the link-sharing server, and test
// hooks. Not part of the library's public interface.

#include <netinet/in.h>

#include <cstdint>
#include <vector>

#include "aDiscovery.h"

// The TCP/IP search's sockets. Interface addresses here are in host byte order.
// Sends one module request (16 bytes, byte 0 = 1) to 232.2.2.2 port 9888 out of the
// interface, from a socket of its own; true when it went out.
bool sTCPIPMultiCast(uint32_t interfaceAddress);
// A UDP socket bound to the interface (0: every interface), port 9889, address reuse on,
// receives timing out after 2 seconds; the bound address in *address. False (nothing left
// open) on failure.
bool sTCPIPSetupListener(int* sock, struct sockaddr_in* address, uint32_t interfaceAddress);
void sTCPIPCleanup(int sock);
// The IPv4 address of an IPv4 socket address, host byte order; 0 for anything else.
uint32_t SockAddrToUint32(const struct sockaddr* address);

// Fill a linkSpec from a module's 16-byte answer and its sender (serial number and port
// little-endian in the answer), and for a USB module from its serial number and model.
void sCopyToTCPIPLinkspec(linkSpec* spec, const uint8_t answer[16], linkType type,
                          const struct sockaddr_in* sender);
void sCopyToUSBLinkspec(linkSpec* spec, uint32_t serialNumber, uint32_t model);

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
