#pragma once
// The USB handle record, the back ends' entry points and their table of operations, and
// the node-folder test hook. Only the qwusb*.cpp files and tests include this.

#include <atomic>
#include <cstdint>

#include "qwusb.h"

struct libusb_device_handle;

#define QWUSB_RX_SIZE 1024

struct qwusb {
  int kind;                            // QWUSB_KIND_*
  char serial[256];                    // serial text the handle was opened with
  int descriptor;                      // kernel back end: the device node, -1 when closed
  libusb_device_handle* device;        // libusb back end
  std::atomic<int> state;              // QWUSB_STATE_*; read and written by both sides
  uint8_t interfaceNumber;
  uint8_t outEndpoint;
  uint8_t inEndpoint;                  // bit 7 set
  uint8_t rx[QWUSB_RX_SIZE];           // last IN transfer; reading side only
  uint32_t available;                  // bytes of rx not yet delivered
  uint8_t* next;                       // next byte of rx to deliver
  std::atomic<uint8_t> errorCount;     // consecutive I/O errors, both sides
  uint16_t inMaxPacket;
  uint16_t outMaxPacket;
};

struct qwusb_backend {
  aErr (*open)(qwusb* handle, const char* serialText);
  aErr (*write)(qwusb* handle, const uint8_t* data, size_t length);
  aErr (*get)(qwusb* handle, uint8_t* byte);
  aErr (*close)(qwusb* handle);
};

extern const qwusb_backend qwusb_libusb_backend;
extern const qwusb_backend qwusb_kernel_backend;

// The folder that holds the kernel driver's nodes: "/dev" in the product. Tests point it at
// a folder of their own (null restores "/dev"); set it before any link is created.
void qwusb_SetNodeDirectoryForTesting(const char* directory);
// The node path of a module, "<folder>/quarkwire.<serialText>", into path (size bytes).
void qwusb_node_path(const char* serialText, char* path, size_t size);
// Fills the handle's interface number, endpoints and packet sizes from configuration 0 of
// its open device. Returns 0 or a libusb error code.
int find_usb_endpoints(qwusb* handle);

// Back-end entry points; each rejects a handle of the other kind with aErrMode.
aErr qwusb_open_quarkwire_USBlib_device(qwusb* handle, const char* serialText);
aErr qwusb_write_to_USBlib_device(qwusb* handle, const uint8_t* data, size_t length);
aErr qwusb_get_from_USBlib_device(qwusb* handle, uint8_t* byte);
aErr qwusb_close_quarkwire_USBlib_device(qwusb* handle);
aErr qwusb_open_quarkwire_kernel_device(qwusb* handle, const char* serialText);
aErr qwusb_write_to_kernel_device(qwusb* handle, const uint8_t* data, size_t length);
aErr qwusb_get_from_kernel_device(qwusb* handle, uint8_t* byte);
aErr qwusb_read_from_kernel_device(qwusb* handle, uint8_t* buffer, size_t size, size_t* count,
                                   int timeoutMs, int wakeFd);
aErr qwusb_close_quarkwire_kernel_device(qwusb* handle);

// Hides the first four consecutive I/O errors of a handle (a read reports aErrNotReady, a
// write aErrNone); the fifth is reported and fails the handle. Any other result resets
// the count.
aErr qwusb_handle_error_tolerance(qwusb* handle, aErr result, bool isRead);

// Debug trace of USB transfers (category 0x400).
void qwusb_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
