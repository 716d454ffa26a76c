// Discovery of modules offered by link-sharing servers: on the loopback interface by a
// multicast probe of the servers' port slots, on a real interface by CZMQ beacons.

#include "aDiscoveryServers.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>

#include "aBeaconInterface_internal.h"
#include "aCzmq.h"
#include "aDebug.h"
#include "aDiscovery_internal.h"
#include "aMulticast.h"
#include "aTime.h"

namespace {

constexpr int kMaxInterfaces = 50;
constexpr uint64_t kBeaconSearchMS = 2200;  // servers answer every 100 ms once they hear us
constexpr int kBeaconIntervalMS = 100;

// The multicast slot probe on the loopback interface. In local mode only servers on this
// host (ipAddress 127.0.0.1) are offered.
void _findLinkSpecs_multicast(aDiscoverySearch& search, bool localMode) {
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  const uint32_t group = htonl(aDISCOVERY_SLOT_GROUP);
  for (int i = 0; i < aDISCOVERY_SLOTS && !search.stopped(); ++i) {
    // A slot whose port can be taken has no server.
    aMulticast* probe = aMulticast_Create(loopback, group, static_cast<uint16_t>(aDISCOVERY_PROBE_PORT + i), false);
    if (probe) {
      aMulticast_Destroy(&probe);
      continue;
    }
    aMulticast* rx = aMulticast_Create(loopback, group, static_cast<uint16_t>(aDISCOVERY_ANSWER_PORT + i), false);
    aMulticast* tx = aMulticast_Create(loopback, group, static_cast<uint16_t>(aDISCOVERY_PROBE_PORT + i), true);
    if (rx && tx && aMulticast_Send(tx, aDISCOVERY_PROBE_MAGIC, sizeof aDISCOVERY_PROBE_MAGIC) == 4) {
      // One byte more than a linkSpec, so that a longer datagram is not taken for one.
      uint8_t answer[sizeof(linkSpec) + 1];
      int n = aMulticast_Receive(rx, answer, sizeof answer);
      if (n == static_cast<int>(sizeof(linkSpec))) {
        linkSpec spec;
        memcpy(&spec, answer, sizeof spec);
        aDEBUG_PRINTF(aDEBUG_DISCOVERY,
                      "Got NEW linkSpec(multicast: SN: 0x%08X - Port: %d - Address: %d - Type: %d\n",
                      spec.serialNumber, spec.port, spec.ipAddress, spec.type);
        if (!aDiscovery_AcceptServerAnswer(&spec)) {
          aDEBUG_PRINTF(aDEBUG_DISCOVERY, "Not a server answer: type %d\n", spec.type);
        } else if (localMode && spec.ipAddress != loopback) {
          aDEBUG_PRINTF(aDEBUG_DISCOVERY, "We are in local mode, ignoring(2)\n");
        } else {
          search.offer(spec);
        }
      } else if (n != -1) {
        aDEBUG_PRINTF(aDEBUG_DISCOVERY, "Unknown Error sending request message: %d\n", n);
      }
    }
    if (rx) aMulticast_Destroy(&rx);
    if (tx) aMulticast_Destroy(&tx);
  }
}

// The beacon search on a configured beacon: publish the probe, and take every 128-byte
// beacon heard within the search time as a server's linkSpec. No lock is held here, so the
// search's callback may itself make beacons (open a module, start a server).
void _findLinkSpecs_beacon(aDiscoverySearch& search, zactor_t* beacon) {
  zsock_send(beacon, "sbi", "PUBLISH", aDISCOVERY_BEACON_PROBE, aDISCOVERY_BEACON_PROBE_SIZE,
             kBeaconIntervalMS);
  zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
  zsock_set_rcvtimeo(beacon, kBeaconIntervalMS);
  // A deadline rather than a number of receives: other searchers' probes arrive too.
  const uint64_t end = aTime_GetMonotonicMS() + kBeaconSearchMS;
  while (!search.stopped() && aTime_GetMonotonicMS() < end) {
    char* sender = zstr_recv(beacon);
    if (!sender) continue;
    zstr_free(&sender);
    zframe_t* content = zframe_recv(beacon);
    if (content && zframe_size(content) == sizeof(linkSpec)) {
      linkSpec spec;
      memcpy(&spec, zframe_data(content), sizeof spec);
      aDEBUG_PRINTF(aDEBUG_DISCOVERY,
                    "Got NEW linkSpec(beacon): SN: 0x%08X - Port: %d - Address: %d - Type: %d - Model: %d\n",
                    spec.serialNumber, spec.port, spec.ipAddress, spec.type, spec.model);
      if (aDiscovery_AcceptServerAnswer(&spec)) search.offer(spec);
    }
    zframe_destroy(&content);
  }
  aDEBUG_PRINTF(aDEBUG_DISCOVERY, "Done with discovery\n");
  zstr_sendx(beacon, "SILENCE", nullptr);
  zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
}

// The beacon search on the interface given as text.
void _findLinkSpecs_beaconOn(aDiscoverySearch& search, const char* iface) {
  aCzmq_Prepare();
  zactor_t* beacon = nullptr;
  char* host = nullptr;
  aErr err = zBeaconInterface_newBeacon(iface, aDISCOVERY_BEACON_PORT, &beacon, &host);
  aDEBUG_PRINTF(aDEBUG_DISCOVERY, "Beacon hostname(_findLinkSpecs_beacon): %s - Port: %d\n",
                host ? host : "", aDISCOVERY_BEACON_PORT);
  zstr_free(&host);
  if (err == aErrNone) _findLinkSpecs_beacon(search, beacon);
  else aDiscovery_SetLastError(err);
  zactor_destroy(&beacon);
}

}  // namespace

bool aDiscovery_AcceptServerAnswer(linkSpec* spec) {
  if (!spec || spec->type < AWEAVE_USB || spec->type > AWEAVE_SERIAL) return false;
  spec->port &= 0xFFFF;
  memset(spec->reserved, 0, sizeof spec->reserved);
  return true;
}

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
  _findLinkSpecs_beaconOn(search, text);
  return search.accepted();
}

// Discovery's AWEAVE kinds search with the function above in every program that links this
// library: the library's link options keep this object in the program, and its
// initialisation installs the search before main runs.
extern "C" {
extern const bool aShare_ServerSearchInstalled;
const bool aShare_ServerSearchInstalled =
    aDiscovery_SetServerSearch(aDiscovery_Enumerate_aWeaveModules);
}
