#pragma once
// The i.MX side of the recovery flows: placing the live loader in the chip's memory through
// its serial download boot loader and starting it.

#include "BirdFile.h"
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
