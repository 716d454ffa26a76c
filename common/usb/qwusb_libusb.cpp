// The libusb-1.0 back end of the USB handle.
#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "qwusb_internal.h"

namespace {

// A write gives each packet-sized transfer 50 ms. Each failed or empty transfer counts toward
// kMaxWriteErrors, so one write call meets at most ten such timeouts before it gives up. A read
// waits up to a second for a single IN transfer.
const unsigned kWriteTimeoutMs = 50;
const unsigned kReadTimeoutMs = 1000;
const int kMaxWriteErrors = 10;

// What a transfer may do in the handle's current state: aErrNone only in the ready state.
aErr sStateCheck(const qwusb* handle) {
  // The state is atomic because the writing and reading threads both check it. UNSET and FAILED
  // fall to the default case, and callers trace that aErrIO.
  switch (handle->state.load()) {
    case QWUSB_STATE_READY:
      return aErrNone;
    case QWUSB_STATE_CLOSED:
      return aErrConnection;
    case QWUSB_STATE_CREATED:
    case QWUSB_STATE_OPEN:
      return aErrNotReady;
    default:
      return aErrIO;
  }
}

// Turns a libusb_claim_interface failure into an aErr. A device that is busy and one that has gone
// both give aErrBusy, refused access gives aErrPermission, and any other code gives aErrUnknown.
aErr sClaimError(int code) {
  switch (code) {
    case LIBUSB_ERROR_BUSY:
    case LIBUSB_ERROR_NO_DEVICE:
      return aErrBusy;
    case LIBUSB_ERROR_ACCESS:
      return aErrPermission;
    default:
      return aErrUnknown;
  }
}

// Opens the device when it belongs to the family and its serial string is exactly the
// wanted text; otherwise returns null.
libusb_device_handle* sOpenIfMatching(libusb_device* device, const char* serialText) {
  if (!is_quarkwire_device(device)) {
    return nullptr;
  }
  libusb_device_handle* opened = nullptr;
  // The device is opened before its serial is read because string descriptors are fetched through
  // an open handle. Each path that rejects the device closes this handle again.
  if (libusb_open(device, &opened) != LIBUSB_SUCCESS) {
    return nullptr;
  }
  libusb_device_descriptor descriptor;
  unsigned char text[256];
  int length = 0;
  if (libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS &&
      descriptor.iSerialNumber != 0) {
    // The buffer keeps one byte back. The comparison below uses the returned length, not a
    // terminator.
    length = libusb_get_string_descriptor_ascii(opened, descriptor.iSerialNumber, text,
                                                sizeof text - 1);
  }
  // The match is exact and case-sensitive: a device reporting "0000ABCD" matches only "0000ABCD",
  // not "ABCD" or "0000abcd". A device with no serial string index leaves length at 0 and is
  // rejected.
  if (length <= 0 || static_cast<size_t>(length) != strlen(serialText) ||
      memcmp(text, serialText, static_cast<size_t>(length)) != 0) {
    libusb_close(opened);
    return nullptr;
  }
  return opened;
}

}  // namespace

int find_usb_endpoints(qwusb* handle) {
  if (handle == nullptr || handle->device == nullptr) {
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  libusb_device* device = libusb_get_device(handle->device);
  libusb_device_descriptor descriptor;
  int rc = libusb_get_device_descriptor(device, &descriptor);
  if (rc != LIBUSB_SUCCESS) {
    return rc;
  }
  libusb_config_descriptor* config = nullptr;
  // Only configuration index 0 is searched. libusb allocates this descriptor, and it is freed
  // before either result is returned.
  rc = libusb_get_config_descriptor(device, 0, &config);
  if (rc != LIBUSB_SUCCESS) {
    return rc;
  }
  bool haveIn = false, haveOut = false;
  // Every interface and alternate setting is walked. Endpoints of a later matching setting
  // overwrite those of an earlier one, and a failed search can leave fields filled from a partial
  // match.
  for (int i = 0; i < config->bNumInterfaces; i++) {
    const libusb_interface& interface = config->interface[i];
    for (int a = 0; a < interface.num_altsetting; a++) {
      const libusb_interface_descriptor& alt = interface.altsetting[a];
      if (alt.bInterfaceClass != QUARKWIRE_INTERFACE_CLASS ||
          alt.bInterfaceSubClass != QUARKWIRE_INTERFACE_SUBCLASS ||
          alt.bInterfaceProtocol != QUARKWIRE_INTERFACE_PROTOCOL) {
        continue;
      }
      // When several settings match, the last one found wins.
      handle->interfaceNumber = alt.bInterfaceNumber;
      for (int e = 0; e < alt.bNumEndpoints; e++) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        if ((ep.bmAttributes & 0x02) == 0) {  // bulk or interrupt only
          continue;
        }
        // Bit 7 of the address gives the direction: 0x81 is taken as IN and 0x01 as OUT.
        if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
          handle->inEndpoint = ep.bEndpointAddress;
          handle->inMaxPacket = ep.wMaxPacketSize;
          haveIn = true;
        } else {
          handle->outEndpoint = ep.bEndpointAddress;
          handle->outMaxPacket = ep.wMaxPacketSize;
          haveOut = true;
        }
      }
    }
  }
  libusb_free_config_descriptor(config);
  // The module needs both directions. NO_DEVICE here only means no usable endpoint pair, and the
  // open call reports it as aErrConfiguration.
  if (!haveIn || !haveOut) {
    return LIBUSB_ERROR_NO_DEVICE;
  }
  qwusb_trace("In Endpoint Max packet: %d\n", handle->inMaxPacket);
  qwusb_trace("Out Endpoint Max packet: %d\n", handle->outMaxPacket);
  return LIBUSB_SUCCESS;
}

aErr qwusb_open_quarkwire_USBlib_device(qwusb* handle, const char* serialText) {
  if (handle == nullptr || serialText == nullptr) {
    return aErrParam;
  }
  if (handle->kind != QWUSB_KIND_LIBUSB) {
    return aErrMode;
  }
  // A handle still in UNSET did not come from qwusb_create_usb.
  if (handle->state == QWUSB_STATE_UNSET) {
    return aErrResource;
  }
  if (handle->device != nullptr) {
    return aErrBusy;  // already holds a device; close it first
  }
  libusb_context* context = Quarkwire_libusb_context();
  if (context == nullptr) {
    return aErrResource;
  }
  libusb_device** list = nullptr;
  // The list is freed once, with its references dropped, after the chosen device has been opened
  // through libusb_open.
  ssize_t count = libusb_get_device_list(context, &list);
  if (count < 0) {
    return aErrNotFound;
  }
  aErr result = aErrNotFound;
  // The first device whose serial matches is used. The loop stops after it whether the claim
  // succeeds or fails, so a second module with the same serial is never tried.
  for (ssize_t i = 0; i < count; i++) {
    libusb_device_handle* opened = sOpenIfMatching(list[i], serialText);
    if (opened == nullptr) {
      continue;
    }
    snprintf(handle->serial, sizeof handle->serial, "%s", serialText);
    handle->device = opened;
    // OPEN covers the time between open and claim; a transfer started now gets aErrNotReady from
    // sStateCheck.
    handle->state = QWUSB_STATE_OPEN;
    if (find_usb_endpoints(handle) != LIBUSB_SUCCESS) {
      result = aErrConfiguration;
    } else {
      int rc = libusb_claim_interface(opened, handle->interfaceNumber);
      result = rc == LIBUSB_SUCCESS ? aErr(aErrNone) : sClaimError(rc);
    }
    // The receive buffer and error count are reset before READY is stored, so a reader never hands
    // out bytes left from an earlier session.
    if (result == aErrNone) {
      handle->available = 0;
      handle->next = handle->rx;
      handle->errorCount = 0;
      handle->state = QWUSB_STATE_READY;
    } else {
      // On failure the handle ends CLOSED with no device, so a later open may try again.
      handle->state = QWUSB_STATE_CLOSED;
      libusb_close(opened);
      handle->device = nullptr;
    }
    break;
  }
  libusb_free_device_list(list, 1);
  return result;
}

aErr qwusb_write_to_USBlib_device(qwusb* handle, const uint8_t* data, size_t length) {
  if (handle == nullptr || (data == nullptr && length > 0)) {
    return aErrParam;
  }
  if (handle->kind != QWUSB_KIND_LIBUSB) {
    return aErrMode;
  }
  aErr result = sStateCheck(handle);
  if (result == aErrIO) {
    qwusb_trace("libusb WRITE error dev state: %d\n", handle->state.load());
  }
  if (result == aErrNone) {
    // Example: with outMaxPacket 64, 150 bytes go out as 64, 64 and 22. With outMaxPacket 512,
    // 1024 bytes go out as 511, 511 and 2.
    size_t sent = 0;
    int errors = 0;
    while (sent < length && errors < kMaxWriteErrors) {
      size_t chunk = std::min<size_t>(length - sent, handle->outMaxPacket);
      if (chunk == 0) {
        chunk = std::min<size_t>(length - sent, 64);  // a descriptor without a packet size
      }
      // A transfer of exactly one 512-byte packet would need a zero-length packet after it
      // to end; one byte less ends it by itself.
      if (chunk == 512) {
        chunk = 511;
      }
      int transferred = 0;
      int rc = libusb_bulk_transfer(handle->device, handle->outEndpoint,
                                    const_cast<uint8_t*>(data + sent), static_cast<int>(chunk),
                                    &transferred, kWriteTimeoutMs);
      qwusb_trace("libusb lenSent: %d - nSize: %d\n", transferred, static_cast<int>(chunk));
      // On a timeout, transferred may be a partial count. Those bytes still advance sent, so the
      // retry starts after them.
      sent += static_cast<size_t>(std::max(transferred, 0));
      if (rc == LIBUSB_SUCCESS && transferred > 0) {
        continue;
      }
      // A transfer that moved nothing counts as an error too, so the loop always ends.
      errors++;
      qwusb_trace("libusb error: %d\n", rc);
      // After a stall the halt is cleared and the rest is retried. If clearing fails, the write
      // stops at once with aErrIO.
      if (rc == LIBUSB_ERROR_PIPE) {
        int cleared = libusb_clear_halt(handle->device, handle->outEndpoint);
        if (cleared != LIBUSB_SUCCESS) {
          qwusb_trace("libusb WRITE error clearing halt: %d\n", cleared);
          result = aErrIO;
          break;
        }
      }
    }
    // Bytes still unsent once the error budget is spent give aErrWrite.
    if (result == aErrNone && sent < length) {
      result = aErrWrite;
    }
  }
  // State-check results pass through the tolerance as well, so up to four consecutive failures of
  // any kind come back as aErrNone.
  return qwusb_handle_error_tolerance(handle, result, false);
}

aErr qwusb_get_from_USBlib_device(qwusb* handle, uint8_t* byte) {
  if (handle == nullptr || byte == nullptr) {
    return aErrParam;
  }
  if (handle->kind != QWUSB_KIND_LIBUSB) {
    return aErrMode;
  }
  aErr result = aErrNone;
  // A new IN transfer starts only when the buffer is empty. The bytes are then handed out one per
  // call from rx.
  if (handle->available == 0) {
    result = sStateCheck(handle);
    if (result == aErrIO) {
      qwusb_trace("libusb READ error dev state: %d\n", handle->state.load());
    }
    if (result == aErrNone) {
      int transferred = 0;
      int rc = libusb_bulk_transfer(handle->device, handle->inEndpoint, handle->rx,
                                    QWUSB_RX_SIZE, &transferred, kReadTimeoutMs);
      // A timeout that still delivered bytes counts as success. A success with zero bytes leaves
      // available at 0 and ends as aErrNotReady below.
      if (rc == LIBUSB_SUCCESS || (rc == LIBUSB_ERROR_TIMEOUT && transferred > 0)) {
        handle->available = static_cast<uint32_t>(std::max(transferred, 0));
        handle->next = handle->rx;
      } else if (rc == LIBUSB_ERROR_PIPE) {
        // The result of clearing the halt is ignored. The caller sees aErrNotReady and simply
        // reads again.
        libusb_clear_halt(handle->device, handle->inEndpoint);
        result = aErrNotReady;
      } else if (rc == LIBUSB_ERROR_TIMEOUT) {
        result = aErrNotReady;
      } else {
        qwusb_trace("libusb READ error bulk transfer: %d\n", rc);
        result = aErrIO;
      }
    }
  }
  if (result == aErrNone) {
    if (handle->available > 0) {
      *byte = *handle->next++;
      handle->available--;
    } else {
      result = aErrNotReady;
    }
  }
  return qwusb_handle_error_tolerance(handle, result, true);
}

aErr qwusb_close_quarkwire_USBlib_device(qwusb* handle) {
  if (handle == nullptr) {
    return aErrParam;
  }
  // Closing a handle that holds no device returns aErrMode.
  if (handle->kind != QWUSB_KIND_LIBUSB || handle->device == nullptr) {
    return aErrMode;
  }
  // The interface is released before the device is closed, and the release result is ignored. The
  // next pointer is not reset here; open resets it.
  libusb_release_interface(handle->device, handle->interfaceNumber);
  libusb_close(handle->device);
  handle->device = nullptr;
  handle->state = QWUSB_STATE_CLOSED;
  handle->interfaceNumber = 0;
  handle->inEndpoint = 0;
  handle->outEndpoint = 0;
  handle->available = 0;
  return aErrNone;
}

// The initializers must follow the field order of qwusb_backend: open, write, get, close.
const qwusb_backend qwusb_libusb_backend = {
    qwusb_open_quarkwire_USBlib_device,
    qwusb_write_to_USBlib_device,
    qwusb_get_from_USBlib_device,
    qwusb_close_quarkwire_USBlib_device,
};
