#pragma once
// Test hook of the beacon-interface lock. Not for applications.

// Whether some thread holds the beacon-interface lock.
bool zBeaconInterface_isLockedForTesting(void);
