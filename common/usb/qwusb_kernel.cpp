// The kernel-driver back end of the USB handle: the module's character device node.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>

#include "aStream_internal.h"
#include "qwusb_internal.h"

namespace {

// A write gives up when the node takes nothing more for this long, so a module that stops
// reading cannot hold the writer for ever.
const int kWriteTimeoutMs = 1000;
// A read waits this long for a byte before it reports aErrNotReady, so that a reader
// neither blocks for ever on a silent module nor spins on one.
const int kReadWaitMs = 100;

}  // namespace

aErr qwusb_open_quarkwire_kernel_device(qwusb* handle, const char* serialText) {
  if (handle == nullptr || serialText == nullptr) {
    return aErrParam;
  }
  if (handle->kind != QWUSB_KIND_KERNEL) {
    return aErrMode;
  }
  if (handle->descriptor >= 0) {
    return aErrBusy;
  }
  snprintf(handle->serial, sizeof handle->serial, "%s", serialText);
  char path[600];
  qwusb_node_path(handle->serial, path, sizeof path);
  // Non-blocking: reads wait in poll, writes wait for room with a bound.
  int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return errno == EBUSY ? aErrBusy : aErrIO;
  }
  handle->descriptor = fd;
  handle->state = QWUSB_STATE_READY;
  return aErrNone;
}

aErr qwusb_write_to_kernel_device(qwusb* handle, const uint8_t* data, size_t length) {
  if (handle == nullptr || (data == nullptr && length > 0)) {
    return aErrParam;
  }
  if (handle->kind != QWUSB_KIND_KERNEL || handle->descriptor < 0) {
    return aErrMode;
  }
  return aStream_FdWrite(handle->descriptor, data, length, kWriteTimeoutMs);
}

aErr qwusb_get_from_kernel_device(qwusb* handle, uint8_t* byte) {
  if (handle == nullptr || byte == nullptr) {
    return aErrParam;
  }
  if (handle->kind != QWUSB_KIND_KERNEL || handle->descriptor < 0) {
    return aErrMode;
  }
  size_t count = 0;
  return aStream_FdRead(handle->descriptor, byte, 1, &count, kReadWaitMs, -1);
}

aErr qwusb_read_from_kernel_device(qwusb* handle, uint8_t* buffer, size_t size, size_t* count,
                                   int timeoutMs, int wakeFd) {
  if (handle == nullptr || buffer == nullptr || count == nullptr) {
    return aErrParam;
  }
  if (handle->kind != QWUSB_KIND_KERNEL || handle->descriptor < 0) {
    return aErrMode;
  }
  return aStream_FdRead(handle->descriptor, buffer, size, count, timeoutMs, wakeFd);
}

aErr qwusb_close_quarkwire_kernel_device(qwusb* handle) {
  if (handle == nullptr) {
    return aErrParam;
  }
  if (handle->kind != QWUSB_KIND_KERNEL) {
    return aErrMode;
  }
  if (handle->descriptor < 0) {
    return aErrNone;
  }
  if (::close(handle->descriptor) != 0) {
    return aErrCancel;
  }
  handle->descriptor = -1;
  handle->state = QWUSB_STATE_CLOSED;
  return aErrNone;
}

const qwusb_backend qwusb_kernel_backend = {
    qwusb_open_quarkwire_kernel_device,
    qwusb_write_to_kernel_device,
    qwusb_get_from_kernel_device,
    qwusb_close_quarkwire_kernel_device,
};
