/*
 * Runs the pty serial line that a simulated chip's boot loader talks over, timing every byte at
 * the line rate. Bytes read from the pty master are queued with the wire time at which they finish
 * arriving, and bytes sent are queued with the time each one leaves. pump releases both queues
 * once their times have passed, and arm sets the timerfd for the next due byte so the loop calls
 * pump again through the Timer handler. busyFor and the busy FIFO hold input back while the chip
 * works, and a host rate that differs from the chip's turns bytes into lost ones. Nothing is
 * carried until open has succeeded.
 */
#include "BootRom.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qwsim {

uint64_t nowUsMono() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // This is the timerfd's own clock, so absolute times computed from it can be armed directly with
  // TFD_TIMER_ABSTIME.
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

namespace {

// Any speed not listed gives 0, which rate() treats as having no host rate.
uint32_t speedValue(speed_t s) {
  switch (s) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B921600: return 921600;
    default: return 0;
  }
}

}  // namespace

uint64_t numberOf(const nlohmann::json& j, uint64_t dflt) {
  if (j.is_null()) return dflt;
  // Base 0 reads "0x1F" and "31" both as 31; trailing text is ignored here, and a text with no
  // number in it gives 0.
  if (j.is_string()) return std::strtoull(j.get<std::string>().c_str(), nullptr, 0);
  return j.get<uint64_t>();
}

SerialLine::SerialLine(Loop& loop, uint32_t fixedBaud) : loop_(loop), fixedBaud_(fixedBaud) {
  // The timer gets its own handler object so the loop can tell timer wakeups from pty input; the
  // back pointer lets it reach pump.
  timerHandler_.line = this;
}

SerialLine::~SerialLine() {
  hangup();
  if (timer_ >= 0) {
    loop_.remove(timer_);
    ::close(timer_);
  }
}

bool SerialLine::open(std::string& error) {
  // Non-blocking, so onEvents and pump can read and write until the pty has no more room or data,
  // without stalling the loop.
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  char name[128];
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
    error = std::string("pty: ") + std::strerror(errno);
    return false;
  }
  path_ = name;
  // Holding the other side open keeps the master quiet while no host is attached, starts the
  // line raw at 115200 and lets the simulator read the rate the host sets.
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  if (slave_ >= 0 && tcgetattr(slave_, &t) == 0) {
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    tcsetattr(slave_, TCSANOW, &t);
  }
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_ < 0) {
    error = std::string("timerfd: ") + std::strerror(errno);
    return false;
  }
  // Both descriptors join the loop only once everything else is set up.
  loop_.add(master_, EPOLLIN, this);
  loop_.add(timer_, EPOLLIN, &timerHandler_);
  return true;
}

uint32_t SerialLine::hostRate() const {
  termios t{};
  if (slave_ < 0 || tcgetattr(slave_, &t) != 0) return 0;
  return speedValue(cfgetospeed(&t));
}

uint32_t SerialLine::rate() const {
  // Precedence: the fixed configured rate, then the rate the chip chose, then the host's pty
  // setting, then 115200 when the host's rate is unknown.
  if (fixedBaud_) return fixedBaud_;
  if (chipRate_) return chipRate_;
  uint32_t r = hostRate();
  return r ? r : 115200;
}

// Ten bit times per byte: at 115200 this is 10000000 / 115200 = 86 microseconds, truncated.
uint64_t SerialLine::byteUs() const { return 10000000ull / rate(); }

void SerialLine::hangup() {
  if (master_ >= 0) {
    loop_.remove(master_);
    ::close(master_);
    master_ = -1;
  }
  if (slave_ >= 0) {
    ::close(slave_);
    slave_ = -1;
  }
}

void SerialLine::setChipRateAfterOutput(uint32_t rate) {
  // With nothing queued, the new rate applies at once. Otherwise pump switches it after the last
  // queued byte has been written, so a reply still leaves at the old rate.
  if (out_.empty()) {
    chipRate_ = rate;
  } else {
    pendingRate_ = rate;
  }
}

void SerialLine::busyFor(uint64_t us) {
  // Busy spans add up, counting from now when idle. Clearing busyChecked_ makes pump apply the
  // FIFO limit once, when this span ends.
  busyUntil_ = std::max(busyUntil_, nowUsMono()) + us;
  busyChecked_ = false;
}

void SerialLine::send(const std::string& bytes) {
  if (dropped_ || master_ < 0) return;
  // For example, three bytes sent at time t at 115200 get the due times t+86, t+172 and t+258,
  // unless earlier output or a busy span ends later than t.
  uint64_t t = std::max({txFree_, nowUsMono(), busyUntil_});
  for (char c : bytes) {
    t += byteUs();
    out_ += c;
    outDue_.push_back(t);
  }
  txFree_ = t;
  arm();
}

void SerialLine::onEvents(uint32_t events) {
  if (master_ < 0) return;
  if (events & (EPOLLHUP | EPOLLERR)) {
    // Nobody holds the line: nothing to read until a host opens it again.
  }
  uint8_t buf[4096];
  for (;;) {
    // The loop reads until the master has nothing left, so a single wakeup takes all pending
    // input.
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) break;
    uint64_t now = nowUsMono();
    // Checked once per read: with a chip rate set and a host on another rate, every byte of this
    // read is counted as lost.
    bool mismatch = !fixedBaud_ && chipRate_ && hostRate() != chipRate_;
    for (ssize_t i = 0; i < n; ++i) {
      ++received_;
      if (dropped_ || mismatch) {
        ++lost_;
        continue;
      }
      // Arrivals are spaced one byte time apart because a read can return many bytes at once that
      // took longer than that on the wire.
      rxFree_ = std::max(rxFree_, now) + byteUs();
      in_.emplace_back(rxFree_, buf[i]);
    }
  }
  pump();
}

void SerialLine::Timer::onEvents(uint32_t) {
  uint64_t expirations;
  // Draining the expiration count stops the timerfd from staying readable.
  while (::read(line->timer_, &expirations, sizeof expirations) > 0) {
  }
  line->pump();
}

void SerialLine::pump() {
  uint64_t now = nowUsMono();
  for (;;) {
    // Runs once per busy span: of the bytes that arrived by busyUntil_, only the first busyFifo_
    // are kept.
    if (!busyChecked_ && now >= busyUntil_ && busyFifo_ > 0) {
      // The chip is free again: of what reached it meanwhile, the FIFO kept the first bytes.
      size_t waiting = 0;
      while (inHead_ + waiting < in_.size() && in_[inHead_ + waiting].first <= busyUntil_) ++waiting;
      if (waiting > busyFifo_) {
        in_.erase(in_.begin() + long(inHead_ + busyFifo_), in_.begin() + long(inHead_ + waiting));
        lost_ += waiting - busyFifo_;
      }
    }
    if (now >= busyUntil_) busyChecked_ = true;
    // The condition is rechecked after every byte, so a busyFor or drop from inside onByte holds
    // the remaining bytes back.
    if (!(inHead_ < in_.size() && in_[inHead_].first <= now && now >= busyUntil_ && !dropped_)) break;
    arrivalUs_ = in_[inHead_].first;
    uint8_t b = in_[inHead_++].second;
    ++delivered_;
    if (onByte) onByte(b);
  }
  // Consumed entries are skipped through inHead_ and are only freed here, once the whole queue is
  // used.
  if (inHead_ == in_.size()) {
    in_.clear();
    inHead_ = 0;
  }
  size_t due = 0;
  while (due < outDue_.size() && outDue_[due] <= now) ++due;
  if (due > 0 && master_ >= 0) {
    bool mismatch = !fixedBaud_ && chipRate_ && hostRate() != chipRate_;
    size_t written = due;
    if (mismatch || dropped_) {
      lost_ += due;
    } else {
      // On a short or failed write, for example a full pty that the host is not reading, the
      // unwritten bytes stay queued for a later wakeup.
      ssize_t n = ::write(master_, out_.data(), due);
      written = n > 0 ? size_t(n) : 0;
      sent_ += written;
    }
    out_.erase(0, written);
    outDue_.erase(outDue_.begin(), outDue_.begin() + long(written));
    if (out_.empty() && pendingRate_) {
      chipRate_ = pendingRate_;
      pendingRate_ = 0;
      // Resetting txFree_ makes the next send count from now rather than from output timed at the
      // old rate.
      txFree_ = 0;
    }
  }
  arm();
}

void SerialLine::arm() {
  if (timer_ < 0) return;
  uint64_t next = UINT64_MAX;
  // Input can be handed over only after both its arrival time and the busy end have passed.
  if (inHead_ < in_.size()) next = std::max(in_[inHead_].first, busyUntil_);
  if (!outDue_.empty()) next = std::min(next, outDue_.front());
  itimerspec its{};
  if (next != UINT64_MAX) {
    uint64_t now = nowUsMono();
    // A pty the host does not read fills up: try again shortly instead of spinning.
    if (next <= now) next = now + (outDue_.empty() || outDue_.front() > now ? 50 : 1000);
    its.it_value.tv_sec = time_t(next / 1000000u);
    its.it_value.tv_nsec = long(next % 1000000u) * 1000;
  }
  // When nothing is queued, its stays all zero, which disarms the timer.
  timerfd_settime(timer_, TFD_TIMER_ABSTIME, &its, nullptr);
}

}  // namespace qwsim
