// Reading what a module runs, and waiting for an updated module to come back.

#include "UpdaterVerify.h"

#include <cstdio>

#include "aTime.h"

#include "Module.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"

namespace QW = Vantorel::Quarkwire;

std::string FirmwareText(const FirmwareIdentity& identity) {
  char text[64];
  std::snprintf(text, sizeof text, "%s (%u)", identity.version.empty() ? "?" : identity.version.c_str(),
                identity.build);
  return text;
}

bool _read_module_firmware(UpdaterDisplayInterface& display, uint32_t serial, FirmwareIdentity& running) {
  QW::Module module(0, static_cast<uint8_t>(0));
  if (_disableWeave(module, display) != aErrNone) return false;
  aErr err = module.connect(USB, serial);
  if (err == aErrNotFound) err = module.connect(TCPIP, serial);
  if (err != aErrNone) return false;
  DeviceInfo info;
  const uint32_t build = _get_build_number(module);
  err = _get_version(module, info);
  module.disconnect();
  if (err != aErrNone) return false;
  running.build = build;
  running.version = std::to_string(info.major) + "." + std::to_string(info.minor) + "." + std::to_string(info.patch);
  return true;
}

namespace {
// Between two looks for the module: the spinner moves at this pace.
constexpr uint32_t kLookPauseMs = 200;
}  // namespace

bool _verify_update(UpdaterDisplayInterface& display, uint32_t serial, const FirmwareIdentity& before,
                    const FirmwareIdentity& expected, uint32_t timeoutSeconds, FirmwareIdentity& running) {
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "Waiting for %08X to restart", serial);
  const uint64_t deadline = aTime_GetMSTicks() + static_cast<uint64_t>(timeoutSeconds) * 1000;
  bool answered = false;
  // A module still on its way down may answer once more with its old firmware, so only the
  // expected build ends the wait early.
  do {
    FirmwareIdentity now;
    if (_read_module_firmware(display, serial, now)) {
      answered = true;
      running = now;
      if (now.build == expected.build) break;
    }
    display.update_spinner(true, "Waiting");
    aTime_MSSleep(kLookPauseMs);
  } while (aTime_GetMSTicks() < deadline);
  display.update_spinner(false, "Waiting");

  if (!answered) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%08X did not come back: timed out after %u s", serial,
                    timeoutSeconds);
    return false;
  }
  if (running.build != expected.build) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%08X runs %s, not the %s that was written", serial,
                    FirmwareText(running).c_str(), FirmwareText(expected).c_str());
    return false;
  }
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "%08X: %s -> %s", serial,
                  before.known() ? FirmwareText(before).c_str() : "?", FirmwareText(running).c_str());
  return true;
}
