// The download protocol over a serial line: the same commands without report identifiers.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "Log.h"
#include "SDPLoader.h"
#include "aTime.h"

namespace {

// A write that moves nothing for this long means the port is stuck: give up.
const uint64_t kStallMs = 2000;
// A chip that keeps sending cannot keep a read going: what one exchange may bring, with room.
const size_t kReadCap = 4096;
// Once an answer has started, a silence this long ends it. USB-serial adapters hand bytes
// over in bursts up to their latency timer apart (16 ms by default), so one answer may
// arrive in pieces; a shorter gap would cut it.
const int kGapMs = 50;
// Added to every wait that has a time-out: an adapter's buffers and latency timer, or a
// busy host, can hold an answer back well past the chip's own answer time. Only a chip
// that does not answer pays for it.
const uint64_t kSlackMs = 400;
const unsigned int kBaud = 115200;

}  // namespace

struct Serial_SDPLoader::PrivateSerial_SDPLoader {
  int fd = -1;
  std::string path;
  termios settings = {};
  // Bytes written since the last read: what may still be on the wire.
  size_t inFlight = 0;
};

Serial_SDPLoader::Serial_SDPLoader(const char* path) : priv_(new PrivateSerial_SDPLoader) {
  if (path != nullptr) priv_->path = path;
}

Serial_SDPLoader::~Serial_SDPLoader() {
  if (priv_->fd >= 0) {
    tcflush(priv_->fd, TCIOFLUSH);
    close(priv_->fd);
    priv_->fd = -1;
  }
}

bool Serial_SDPLoader::init() {
  if (priv_->fd >= 0) return true;
  int fd = open(priv_->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  termios t = {};
  if (!isatty(fd) || tcgetattr(fd, &t) != 0) {
    close(fd);
    return false;
  }
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag = CS8 | CREAD | CLOCAL;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  if (tcsetattr(fd, TCSADRAIN, &t) != 0) {
    close(fd);
    return false;
  }
  priv_->settings = t;
  priv_->fd = fd;
  // Let the line settle, then start from empty queues.
  aTime_MSSleep(1000);
  tcflush(fd, TCIOFLUSH);
  return true;
}

long Serial_SDPLoader::writeData(const std::vector<unsigned char>& packet) {
  if (priv_->fd < 0 || packet.size() < 2) return -1;
  const unsigned char* p = packet.data() + 1;
  size_t left = packet.size() - 1;
  uint64_t lastProgress = aTime_GetMonotonicMS();
  while (left > 0) {
    ssize_t n = write(priv_->fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      priv_->inFlight += static_cast<size_t>(n);
      lastProgress = aTime_GetMonotonicMS();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return -1;
    if (aTime_GetMonotonicMS() - lastProgress >= kStallMs) {
      Log::log(DEBUG_iMXSerial, "Serial write made no progress for %llu ms\n",
               static_cast<unsigned long long>(kStallMs));
      return -1;
    }
    pollfd w = {priv_->fd, POLLOUT, 0};
    poll(&w, 1, 10);
  }
  // The whole packet went out: the caller counts it with its report identifier.
  return static_cast<long>(packet.size());
}

void Serial_SDPLoader::drain() {
  if (priv_->fd >= 0) tcdrain(priv_->fd);
}

// Waits up to timeoutMs for the chip to start answering, longer by the line time of what
// was written since the last read (it may still be on its way to the chip, and the answer
// comes after it) and by kSlackMs, then takes bytes until they stop. A zero time-out only
// takes what is there.
long Serial_SDPLoader::readData(std::vector<unsigned char>& out, unsigned int timeoutMs) {
  if (priv_->fd < 0) return -1;
  uint64_t wait = timeoutMs;
  if (timeoutMs > 0) {
    wait += kSlackMs + priv_->inFlight * 10 * 1000 / kBaud;
    priv_->inFlight = 0;
  }
  const uint64_t deadline = aTime_GetMonotonicMS() + wait;
  long total = 0;
  unsigned char buf[256];
  while (static_cast<size_t>(total) < kReadCap) {
    uint64_t now = aTime_GetMonotonicMS();
    int pollMs = total > 0 ? kGapMs : static_cast<int>(deadline > now ? deadline - now : 0);
    pollfd r = {priv_->fd, POLLIN, 0};
    int ready = poll(&r, 1, pollMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    size_t room = std::min(sizeof buf, kReadCap - static_cast<size_t>(total));
    ssize_t n = read(priv_->fd, buf, room);
    if (n > 0) {
      out.insert(out.end(), buf, buf + n);
      total += n;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // End of the line (a port that went away): an error when nothing came.
    if (total == 0) return -1;
    break;
  }
  return total;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<unsigned char>& answer, unsigned int index,
                                         unsigned int& value) {
  if (index > 15 || answer.size() < (index + 2) * 4) return false;
  value |= static_cast<unsigned int>(answer[index + 4]) | static_cast<unsigned int>(answer[index + 5]) << 8 |
           static_cast<unsigned int>(answer[index + 6]) << 16 | static_cast<unsigned int>(answer[index + 7]) << 24;
  return true;
}
