// USB stream: a module's bulk endpoints through the USB handle. The kernel driver's
// device node is used when it exists, libusb otherwise.
#include <cstdio>
#include <new>

#include "aStreamUSB.h"
#include "aStream_internal.h"
#include "qwusb.h"

namespace {

const uint16_t kUsbMarker = 0xDEAD;

// The handle is owned by the stream and freed only by sUsbDelete; the marker lets sState tell this
// state from any other ref.
struct UsbStream {
  uint16_t marker = kUsbMarker;
  uint32_t serialNumber = 0;
  qwusb* handle = nullptr;
};

// Every operation goes through this check, so a null or foreign ref gives aErrParam instead of a
// call on a handle that does not belong here.
UsbStream* sState(void* ref) {
  auto* s = static_cast<UsbStream*>(ref);
  return s != nullptr && s->marker == kUsbMarker ? s : nullptr;
}

aErr sUsbGet(uint8_t* byte, void* ref) {
  UsbStream* s = sState(ref);
  return s == nullptr ? aErr(aErrParam) : qwusb_get_from_device(s->handle, byte);
}

aErr sUsbRead(uint8_t* buffer, size_t size, size_t* count, int timeoutMs, int wakeFd, void* ref) {
  UsbStream* s = sState(ref);
  return s == nullptr ? aErr(aErrParam)
                      : qwusb_read_from_device(s->handle, buffer, size, count, timeoutMs, wakeFd);
}

aErr sUsbWrite(const uint8_t* data, size_t length, void* ref) {
  UsbStream* s = sState(ref);
  return s == nullptr ? aErr(aErrParam) : qwusb_write_to_device(s->handle, data, length);
}

// One byte goes out as a write of length 1, so put and write share one path to the device.
aErr sUsbPut(uint8_t byte, void* ref) { return sUsbWrite(&byte, 1, ref); }

// Closes the device; only when that works are the handle and the state freed.
aErr sUsbDelete(void* ref) {
  UsbStream* s = sState(ref);
  if (s == nullptr) {
    return aErrParam;
  }
  // When the close fails, the handle and the state are kept and the error is returned, so the
  // caller may delete again.
  aErr err = qwusb_close_quarkwire_device(s->handle);
  if (err != aErrNone) {
    return err;
  }
  qwusb_destroy(&s->handle);
  s->marker = 0;
  delete s;
  return aErrNone;
}

}  // namespace

aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream) {
  if (stream == nullptr) {
    return aErrParam;
  }
  *stream = nullptr;
  if (serialNumber == 0) {
    return aErrParam;
  }
  // The backend is chosen by whether the driver's node for this serial exists at the moment the
  // stream is made.
  int kind = qwusb_is_kernel_driver_installed(serialNumber) ? QWUSB_KIND_KERNEL : QWUSB_KIND_LIBUSB;
  qwusb* handle = qwusb_create_usb(kind);
  if (handle == nullptr) {
    return aErrResource;
  }
  char serial[16];
  // The serial is written as eight uppercase hex digits: 0x1A2B3C4D becomes "1A2B3C4D", the same
  // text the node path is built from.
  snprintf(serial, sizeof serial, "%08X", serialNumber);
  aErr err = qwusb_open_quarkwire_device(handle, serial);
  if (err != aErrNone) {
    qwusb_destroy(&handle);
    return err;
  }
  auto* s = new (std::nothrow) UsbStream();
  if (s != nullptr) {
    s->serialNumber = serialNumber;
    s->handle = handle;
    *stream = aStream_Create(sUsbGet, sUsbPut, sUsbWrite, sUsbDelete, s);
    // No try-write operation is installed, so aStream_TryWrite reports aErrUnimplemented on this
    // stream.
    aStream_SetReadProc(*stream, sUsbRead);
  }
  // This covers a failed allocation and a failed aStream_Create alike. The device is closed and
  // the handle destroyed, and deleting a null s does nothing.
  if (*stream == nullptr) {
    qwusb_close_quarkwire_device(handle);
    qwusb_destroy(&handle);
    delete s;
    return aErrMemory;
  }
  return aErrNone;
}
