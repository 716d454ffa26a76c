// Reading a chip's fingerprint through its boot loader, and recovering a module whose
// firmware does not run: the server names the module and build that belong to the
// fingerprint, and the recovery image is written through the chip family's boot loader.

#include <exception>
#include <string>

#include "Fingerprint.h"
#include "Log.h"
#include "RecoveryImx.h"
#include "RecoveryLpc.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "aTime.h"

namespace {
constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;
}  // namespace

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                              const std::string& birdFile, uint32_t baud, bool resetAfter) {
  if (_get_fingerprint_lpc(port.c_str(), baud, fingerprint)) {
    recoveryChip = kRecoveryChipLpc;
    return true;
  }
  recoveryChip = kRecoveryChipImx;
  return _get_fingerprint_imx(display, *this, port.c_str(), serial, birdFile, fingerprint, resetAfter);
}

bool Updater::Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                               const std::string& birdFile, bool /*override: recovery images are made for one chip*/) {
  const uint64_t start = aTime_GetMSTicks();
  // The LPC probe always synchronises at the boot loader's probe rate (programming switches
  // to `baud` later); an i.MX live loader is left running for the firmware phase.
  Fingerprint fingerprint;
  if (!Get_Fingerprint(fingerprint, port, serial, birdFile, kLpcProbeBaud, false)) {
    display.message(ERROR, "Could not get Device Identifier");
    return false;
  }

  if (birdFile.empty()) {
    unsigned int serverSerial = 0, serverBuild = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.id, &serverSerial, &serverBuild, serverURL.c_str())) {
      display.message(ERROR, "Failed to retrieve recovery information from Vantorel server");
      return false;
    }
    Log::log(DEBUG_Updater, "Recovery information: serial number %08X, build %u\n", serverSerial, serverBuild);
    if (serverSerial != 0) serial = serverSerial;
    if (build == 0) build = serverBuild;
  }

  BirdFile image;
  try {
    image = load_bird("Recovering", birdFile, serial, build, true);
  } catch (const std::exception& e) {
    Log::log(DEBUG_Updater, "Recover_Firmware: %s\n", e.what());
    display.message(ERROR, "Failed to load bird file");
    return false;
  }
  if (image.blocks.empty()) {  // the store could not be opened (already said) or the file is empty
    display.message(ERROR, "Failed to load bird file");
    return false;
  }
  NoteImage(serial, image);
  // A generic image gets the module's serial number written into it; a recovery image is
  // made (and for LPC parts enciphered) for one chip.
  if (image.hasSerialOffsets) {
    display.message(ERROR, "Updater does not support offline recovery");
    return false;
  }

  bool ok = false;
  if (recoveryChip == kRecoveryChipImx) {
    ok = _recover_firmware_imx(display, image, serial, ueiBytesLoad);
  } else {
    image.DecodeFirmwareBlocks(fingerprint.id);
    ok = _recover_firmware_lpc(display, image, port.c_str(), baud, fingerprint);
  }
  display.message(INFO, "Update time: %.4f sec", static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
  return ok;
}
