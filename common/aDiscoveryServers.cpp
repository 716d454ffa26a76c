// Discovery of modules offered by link-sharing servers: on the loopback interface by a
// multicast probe of the servers' port slots, on a real interface by CZMQ beacons.
//
// The searches themselves come with the link-sharing server; until then both report
// aErrUnimplemented and find nothing, so that callers can tell "no server found" from
// "this build cannot look".

#include <arpa/inet.h>

#include "aDebug.h"
#include "aDiscovery.h"
#include "aDiscovery_internal.h"

namespace {

constexpr int kMaxInterfaces = 50;

// The multicast slot probe on the loopback interface. In local mode only servers on this
// host (ipAddress 127.0.0.1) are offered.
void _findLinkSpecs_multicast(aDiscoverySearch& search, bool localMode) {
  (void)search;
  (void)localMode;
  aDiscovery_SetLastError(aErrUnimplemented);
}

// The beacon search on the interface CZMQ is currently set to.
void _findLinkSpecs_beacon(aDiscoverySearch& search) {
  (void)search;
  aDiscovery_SetLastError(aErrUnimplemented);
}

}  // namespace

uint8_t aDiscovery_Enumerate_aWeaveModules(aDiscoveryModuleFoundProc callback, void* user,
                                           uint32_t networkInterface) {
  aDiscovery_SetLastError(aErrNone);
  if (!callback) {
    aDiscovery_SetLastError(aErrParam);
    return 0;
  }
  aDiscoverySearch search(callback, user);
  bool local = networkInterface == 0 || networkInterface == htonl(INADDR_LOOPBACK);
  uint32_t interfaces[kMaxInterfaces];
  int count = aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
  aDEBUG_PRINTF(aDEBUG_DISCOVERY, "aDiscovery_Enumerate_aWeaveModules found count: %d\n",
                count);
  if (local || count == 0) {
    _findLinkSpecs_multicast(search, true);
    return search.accepted();
  }
  char text[INET_ADDRSTRLEN];
  if (aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text) == 0) {
    aDiscovery_SetLastError(aErrParam);
    return 0;
  }
  aDEBUG_PRINTF(aDEBUG_DISCOVERY, "New Interface: %s\n", text);
  // The override is undone however the search ends.
  zBeaconInterfaceOverride beaconInterface(text);
  if (!beaconInterface.held()) {
    aDiscovery_SetLastError(aErrBusy);
    return 0;
  }
  _findLinkSpecs_beacon(search);
  return search.accepted();
}
