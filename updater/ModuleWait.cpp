/*
 * Carries out the wait that ModuleWait.h describes. One loop looks for the module every
 * kModulePollMs. From the elapsed time it works out which numbered try's period has been reached,
 * and fires the try callbacks as each period begins. A spinner turns between looks.
 */
#include "ModuleWait.h"

#include <algorithm>

#include "Log.h"
#include "aTime.h"
#include "qwusb.h"

bool WaitForModule(const ModuleWait& wait, const std::function<bool()>& look) {
  const uint64_t start = aTime_GetMSTicks();
  // A tries of 0 or less counts as 1. With 15 tries 1000 ms apart, the wait ends 15000 ms after
  // start.
  const uint64_t end = start + static_cast<uint64_t>(std::max(wait.tries, 1)) * wait.periodMs;
  int current = 0;
  bool found = false;
  bool spinning = false;
  for (uint64_t now = start;; now = aTime_GetMSTicks()) {
    // The try whose period this is; a look that took long may have passed over some.
    const int due = std::min(static_cast<int>((now - start) / std::max<uint32_t>(wait.periodMs, 1)) + 1,
                             std::max(wait.tries, 1));
    // Catches up on every period that began since the last look. If current is 1 and due is 3, it
    // calls onTryFailed(1), onTry(2), onTryFailed(2) and onTry(3), in that order.
    while (current < due) {
      if (current > 0 && wait.onTryFailed) wait.onTryFailed(current);
      ++current;
      if (wait.onTry) wait.onTry(current);
    }
    if (look()) {
      found = true;
      break;
    }
    now = aTime_GetMSTicks();
    if (now >= end) break;
    if (wait.display) {
      wait.display->update_spinner(true, wait.label);
      spinning = true;
    }
    // Shortened to what is left before end, so the last sleep never goes past it.
    aTime_MSSleep(std::min<uint64_t>(kModulePollMs, end - now));
  }
  if (!found && wait.onTryFailed) wait.onTryFailed(current);
  if (spinning) wait.display->update_spinner(false, wait.label);
  return found;
}

void RefreshUsbEveryThirdTry(int n) {
  if (n % 3 != 0) return;
  Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
  Quarkwire_libusb_exit();
}
