#pragma once
// A byte stream over a module's USB bulk endpoints.

#include <cstdint>

#include "aStream.h"

// Opens the module with this serial number on the USB bus (through its kernel driver when
// one is bound, otherwise through libusb) and makes a stream over its endpoints; the stream
// owns the device handle. aErrParam for a null stream or serial number 0; otherwise the
// open's error, with *stream null.
aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream);
