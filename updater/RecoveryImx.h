#pragma once
// The i.MX side of the fingerprint and recovery flows: placing the live loader in the chip's
// memory through its serial download boot loader and starting it, reading the chip's
// identifier through the running live loader, and installing firmware through it.

#include <cstdint>
#include <string>

#include "BirdFile.h"
#include "Fingerprint.h"
#include "UpdaterDisplayInterface.h"
#include "aErr.h"

// Where the live loader starts when the image does not say.
const unsigned int kDefaultLoaderStart = 0x20000400;

// The port "USB" selects the boot loader's USB HID device (vendor 0x1FC9, product 0x0130);
// any other text is a serial device path. Writes every loader block of the image at its
// address and starts the loader at the first loader-start block's address (else
// kDefaultLoaderStart). aErrNotReady when the boot loader cannot be opened, aErrNotFound
// for an image without loader blocks, aErrConnection when a block was not taken.
aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, const BirdFile& bird, const char* port);

class Updater;

// Serial number the live loader presents when it does not know the module's own; also the
// store folder of the default recovery image.
const uint32_t kDefaultRecoverySerial = 0xDEADDEAD;

// Starts the live loader on the chip behind `port` ("USB" or a serial device path) and reads
// the chip's 128-bit identifier through it. The live loader comes from birdFile when given
// (a real serial number is then required), else from the latest download in the store folder
// of `serial` (0: the default recovery image), downloaded first when the store has none.
// With resetAfter the module is reset afterwards, leaving the live loader. False, after a
// log line or one error line, when no identifier was read.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const char* port, uint32_t serial,
                          const std::string& birdFile, Fingerprint& fingerprint, bool resetAfter);

// Installs the image's firmware through a running live loader (found on USB under
// kDefaultRecoverySerial or `serial`), ending with the module's reboot. True on success;
// a failure prints one error line.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& bird, uint32_t serial, bool ueiBytes);
