// Serial-port stream: a raw termios port.
#include "aStreamSerial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "aSerialRates.h"
#include "aStream_internal.h"

namespace {

const uint16_t kSerialMarker = 0xBEEF;
// A get that finds no byte waits this long for one before it reports aErrNotReady: the port
// is set to return at once (VMIN = VTIME = 0), and a reader must not spin on it.
const int kReadWaitMs = 30;

// A write gives up when the port takes nothing more for this long beyond the time the bytes
// need on the line, so a peer that stops reading cannot hold the writer for ever.
const int kWriteSlackMs = 1000;

}  // namespace

struct aSerialPort {
  uint16_t marker = kSerialMarker;
  uint32_t speedIndex = 0;
  char path[4096] = {};
  int fd = -1;
  termios original = {};  // restored at close
  termios applied = {};
};

static aSerialPort* sPort(void* ref) {
  auto* port = static_cast<aSerialPort*>(ref);
  return port != nullptr && port->marker == kSerialMarker ? port : nullptr;
}

aErr sStreamOpenSerial(const char* path, uint32_t speedIndex, bool parity, uint32_t dataBits,
                       uint32_t stopBits, aSerialPort** out) {
  if (path == nullptr || out == nullptr) {
    return aErrParam;
  }
  *out = nullptr;
  tcflag_t control = CREAD | CLOCAL | (parity ? PARENB : 0);
  switch (dataBits) {
    case 0: control |= CS8; break;
    case 1: control |= CS7; break;
    default: return aErrParam;
  }
  switch (stopBits) {
    case 0: break;
    case 1: control |= CSTOPB; break;
    default: return aErrParam;
  }
  auto* port = new (std::nothrow) aSerialPort();
  if (port == nullptr) {
    return aErrMemory;
  }
  snprintf(port->path, sizeof port->path, "%s", path);
  port->speedIndex = speedIndex;
  port->fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (port->fd < 0) {
    int e = errno;
    delete port;
    return e == ENOENT ? aErrNotFound : e == EACCES || e == EPERM ? aErrPermission : aErrIO;
  }
  // The descriptor stays non-blocking: reads wait in poll, and writes wait for room with a
  // bound instead of blocking in write.
  bool ok = tcgetattr(port->fd, &port->original) == 0;
  if (ok) {
    termios t = port->original;
    t.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = control;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    speed_t speed = speedIndex < aSerialRateCount ? aSerialRates[speedIndex].speed : B0;
    ok = cfsetispeed(&t, speed) == 0 && cfsetospeed(&t, speed) == 0 &&
         tcsetattr(port->fd, TCSANOW, &t) == 0 && tcflush(port->fd, TCIOFLUSH) == 0;
    port->applied = t;
  }
  if (!ok) {
    close(port->fd);
    delete port;
    return aErrIO;
  }
  *out = port;
  return aErrNone;
}

aErr sSerialGet(uint8_t* byte, void* ref) {
  aSerialPort* port = sPort(ref);
  if (port == nullptr || byte == nullptr) {
    return aErrParam;
  }
  size_t count = 0;
  return aStream_FdRead(port->fd, byte, 1, &count, kReadWaitMs, -1);
}

aErr sSerialRead(uint8_t* buffer, size_t size, size_t* count, int timeoutMs, int wakeFd,
                 void* ref) {
  aSerialPort* port = sPort(ref);
  if (port == nullptr || buffer == nullptr || count == nullptr) {
    return aErrParam;
  }
  return aStream_FdRead(port->fd, buffer, size, count, timeoutMs, wakeFd);
}

// Milliseconds the bytes need on the line (10 bits each), at least 1.
static int sLineTimeMs(const aSerialPort* port, size_t length) {
  unsigned baud = port->speedIndex < aSerialRateCount ? aSerialRates[port->speedIndex].baud : 2400;
  return static_cast<int>(length * 10 * 1000 / baud) + 1;
}

aErr sSerialWrite(const uint8_t* data, size_t length, void* ref) {
  aSerialPort* port = sPort(ref);
  if (port == nullptr || (data == nullptr && length > 0)) {
    return aErrParam;
  }
  const int budget = kWriteSlackMs + sLineTimeMs(port, length);
  aErr err = aStream_FdWrite(port->fd, data, length, budget);
  if (err != aErrNone) {
    return err;
  }
  // Wait (bounded) until the bytes have left the port. A pseudo-terminal reports nothing
  // pending, so this returns at once there.
  for (int waited = 0; waited < budget;) {
    int pending = 0;
    if (ioctl(port->fd, TIOCOUTQ, &pending) != 0 || pending <= 0) {
      break;
    }
    int step = sLineTimeMs(port, static_cast<size_t>(pending));
    poll(nullptr, 0, step);
    waited += step;
  }
  return aErrNone;
}

aErr sSerialPut(uint8_t byte, void* ref) { return sSerialWrite(&byte, 1, ref); }

aErr sSerialDelete(void* ref) {
  aSerialPort* port = sPort(ref);
  if (port == nullptr) {
    return aErrParam;
  }
  tcsetattr(port->fd, TCSANOW, &port->original);
  close(port->fd);
  port->marker = 0;
  delete port;
  return aErrNone;
}

aErr aStream_CreateSerial(const char* path, uint32_t speedIndex, bool parity, uint32_t dataBits,
                          uint32_t stopBits, aStream** stream) {
  if (path == nullptr || stream == nullptr || dataBits > 1 || stopBits > 1) {
    return aErrParam;
  }
  *stream = nullptr;
  aSerialPort* port = nullptr;
  aErr err = sStreamOpenSerial(path, speedIndex, parity, dataBits, stopBits, &port);
  if (err != aErrNone) {
    return err;
  }
  *stream = aStream_Create(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, port);
  if (*stream == nullptr) {
    sSerialDelete(port);
    return aErrMemory;
  }
  aStream_SetReadProc(*stream, sSerialRead);
  return aErrNone;
}

aErr aStream_CreateSerial_Packetized(const char* path, uint32_t speedIndex, bool parity,
                                     uint32_t dataBits, uint32_t stopBits, aStream** stream) {
  if (path == nullptr || stream == nullptr || dataBits > 1 || stopBits > 1) {
    return aErrParam;
  }
  *stream = nullptr;
  aSerialPort* port = nullptr;
  aErr err = sStreamOpenSerial(path, speedIndex, parity, dataBits, stopBits, &port);
  if (err != aErrNone) {
    return err;
  }
  err = aStream_CreateCobsEncodingWithRead(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete,
                                           sSerialRead, port, stream);
  if (err != aErrNone) {
    sSerialDelete(port);
  }
  return err;
}
