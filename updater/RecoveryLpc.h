#pragma once
// The LPC side of the fingerprint and recovery flows: reading the chip's fingerprint through
// its ISP boot loader, and writing a deciphered recovery image into its flash.

#include "BirdFile.h"
#include "Fingerprint.h"
#include "UpdaterDisplayInterface.h"

// The rate the fingerprint probe synchronises at; programming starts from it.
const unsigned int kLpcProbeBaud = 115200;

// Connects at `baud`, synchronises and reads the chip's device identifier into the
// fingerprint (words in the order the chip sends them). False, with a log line, when no
// LPC boot loader answers or it gives no identifier.
bool _get_fingerprint_lpc(const char* port, unsigned int baud, Fingerprint& fingerprint);

// Writes the image's firmware blocks (up to an 8-byte end block) into flash and starts
// them. The chip must have been synchronised at kLpcProbeBaud; another `baud` is switched to
// through the boot loader first. The image is checked whole before anything is erased; a
// failure at any step, the final echo and start included, gives false.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& bird, const char* port, unsigned int baud,
                           const Fingerprint& fingerprint);
