#pragma once
// Waiting for a module that restarts (after LOAD, after REBOOT, a live loader starting): the
// module is looked for again every kModulePollMs, so the wait ends as soon as it is back,
// while the overall time and the numbered tries stay those of `tries` tries `periodMs` apart.
// A try's period begins at (n - 1) x periodMs; what happens once per try (a log line, a fresh
// USB context) happens when its period begins, at the same moment as with one look per try.

#include <cstdint>
#include <functional>

#include "UpdaterDisplayInterface.h"

constexpr uint32_t kModulePollMs = 50;

struct ModuleWait {
  int tries = 1;
  uint32_t periodMs = 1000;
  // Called as try n (from 1) begins, before the first look in its period.
  std::function<void(int n)> onTry;
  // Called when try n's period has passed without the module.
  std::function<void(int n)> onTryFailed;
  // With a display, a spinner with this label turns while the wait lasts (on a terminal).
  UpdaterDisplayInterface* display = nullptr;
  const char* label = nullptr;
};

// As a USB wait's onTry: every third try gives libusb a fresh context (logged), since a
// device that came back is sometimes seen only by a new one.
void RefreshUsbEveryThirdTry(int n);

// Calls `look` until it gives true (then true) or the tries' time has passed (false). `look`
// runs at least once.
bool WaitForModule(const ModuleWait& wait, const std::function<bool()>& look);
