#pragma once
// What a module runs, read over a direct link of its own, and the wait after an update for
// the module to come back running the firmware it was given.

#include <cstdint>
#include <string>

#include "UpdaterDisplayInterface.h"

// The firmware a module runs or an image holds: version text "2.12.3" and build number.
struct FirmwareIdentity {
  std::string version;
  uint32_t build = 0;
  bool known() const { return !version.empty() || build != 0; }
};

// "2.12.3 (1234)".
std::string FirmwareText(const FirmwareIdentity& identity);

// Connects once to the module (USB, then TCP/IP) and reads its version and build. False
// when it cannot be reached or read; only a refused link setting is printed.
bool _read_module_firmware(UpdaterDisplayInterface& display, uint32_t serial, FirmwareIdentity& running);

// After an update: waits at most timeoutSeconds for the module to come back running
// `expected` (same build), saying so in a console line and with a spinner on a terminal.
// Prints "SERIAL: FROM -> TO" and returns true when it does; prints one error line naming
// what it found (nothing, or another build) and returns false otherwise. `running` gets what
// the module last reported.
bool _verify_update(UpdaterDisplayInterface& display, uint32_t serial, const FirmwareIdentity& before,
                    const FirmwareIdentity& expected, uint32_t timeoutSeconds, FirmwareIdentity& running);
