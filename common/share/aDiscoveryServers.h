#pragma once
// Finding link-sharing servers: on the loopback interface by probing the servers' slots, on
// a real interface by beacons. aDiscovery_EnumerateModules uses this for the AWEAVE kinds
// in every program that links the sharing library.

#include <cstdint>

#include "aDiscovery.h"

// Enumerates the modules that link-sharing servers offer; returns the number accepted.
uint8_t aDiscovery_Enumerate_aWeaveModules(aDiscoveryModuleFoundProc callback, void* user,
                                           uint32_t networkInterface);

