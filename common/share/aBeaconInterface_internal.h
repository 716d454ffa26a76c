#pragma once
// Beacons of the sharing library, and a test hook of the beacon-interface lock. Not for
// applications.

#include <czmq.h>

#include "aErr.h"

// A CZMQ beacon actor on the interface `iface` (a dotted IPv4 address), configured for UDP
// port `port`. The beacon-interface lock is held only while CZMQ makes and configures the
// beacon, which is when CZMQ reads its interface setting, and released before this returns,
// so whatever the caller then does with the beacon (a search, answering probes, running
// callbacks) holds no lock. The setting stays at `iface`: a living beacon may read it again
// (CZMQ re-reads it when the beacon's socket needs making anew), and changing a setting
// frees the text it had.
// On success *beacon is the actor and *host the address it announces from (a string the
// caller frees with zstr_free). Otherwise both are null and the result says why: aErrParam
// for an invalid text, aErrBusy when the lock could not be had within its bound, aErrIO when
// CZMQ could not make the beacon or found no usable address on the interface.
aErr zBeaconInterface_newBeacon(const char* iface, int port, zactor_t** beacon, char** host);

// Whether some thread holds the beacon-interface lock.
bool zBeaconInterface_isLockedForTesting(void);
