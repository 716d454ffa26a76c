#pragma once
// Modules whose chip sits in its ROM boot loader: the LPC serial ISP boot loader on a pty,
// and the i.MX serial download boot loader on a pty and/or an emulated hidraw node. When
// the boot loader hands over (an ISP "go" into valid flash, an SDP jump into a loaded
// image), the module's own transports come up and the module runs as configured.
//
// Configured by the module's "boot" object:
//   {"chip": "lpc", "part_id": N, "boot_version": [major, minor], "device_id": [w0..w3],
//    "erase_ms": 100 (per sector), "copy_ms": 1 (per 256 bytes), "baud": 0 (0: the line
//    runs at the rate the host sets on the pty; N: fixed), "flash_file": PATH (written),
//    "flash_image": PATH (what the flash holds at start; erased elsewhere), "crp": 0..2,
//    "faults": {"silent", "resend_writes": N, "bad_read_checksums": N, "drop_after": BYTES,
//               "hangup_after": BYTES}}
//   {"chip": "imx", "pty": true, "hid": true, "hab_closed": false, "unique_id": [lo, hi],
//    "banner": TEXT (what the loaded program prints on the serial line once it runs),
//    "faults": {"silent", "status_from": N, "error_after": BYTES, "no_complete",
//               "drop_after": BYTES, "hangup_after": BYTES}}
// A pty line carries bytes at the line rate: every byte takes 10 bit times each way, and
// bytes sent at a rate other than the chip's are lost.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "Transports.h"

namespace qwemu {
class UsbEmulator;
}

namespace qwsim {

class BootRom {
 public:
  virtual ~BootRom() = default;
  // Ports for the ready line (pty path, hid node).
  virtual nlohmann::json ready() const = 0;
  virtual nlohmann::json report() = 0;
  // Called once when the module's firmware starts.
  std::function<void()> onHandOver;
};

// A number of a boot configuration: a JSON number or a text in C notation ("0x1F", "31");
// dflt when the field is null (absent).
uint64_t numberOf(const nlohmann::json& j, uint64_t dflt);

// True when the boot configuration needs the emulated USB bus.
bool bootNeedsUsb(const std::string& bootJson);
// Builds the boot loader of a module; null with a message when the configuration is bad.
std::unique_ptr<BootRom> createBootRom(Loop& loop, const std::string& bootJson, qwemu::UsbEmulator* emulator,
                                       std::string& error);

// A pty carrying a serial line at a line rate (see above). Bytes from the host reach the
// chip (onByte) only once their wire time has passed and the chip is not busy; bytes sent
// leave one byte time apart.
class SerialLine : public Loop::Handler {
 public:
  SerialLine(Loop& loop, uint32_t fixedBaud);
  ~SerialLine() override;
  bool open(std::string& error);
  const std::string& path() const { return path_; }

  std::function<void(uint8_t)> onByte;
  void send(const std::string& bytes);
  // The chip is busy until this time (microseconds, monotonic): input waits, and what is
  // sent meanwhile leaves after it.
  void busyFor(uint64_t us);
  // While busy the chip reads nothing: with a FIFO of n bytes set here, bytes that reach it
  // beyond those n before the chip is free again are lost (0: none lost).
  void setBusyFifo(size_t n) { busyFifo_ = n; }
  // The rate the host set on its side of the pty.
  uint32_t hostRate() const;
  // The chip's rate; 0 follows the host. Bytes at another rate are lost both ways.
  void setChipRate(uint32_t rate) { chipRate_ = rate; }
  // Changes the chip's rate once what is queued has left at the current one.
  void setChipRateAfterOutput(uint32_t rate);
  uint32_t chipRate() const { return chipRate_; }
  // Stops carrying anything (a cable pulled), or hangs the pty up (an adapter unplugged).
  void drop() { dropped_ = true; }
  void hangup();
  bool hungUp() const { return master_ < 0; }
  uint64_t received() const { return received_; }
  // Bytes the chip took from the line, and bytes it put on the line.
  uint64_t delivered() const { return delivered_; }
  uint64_t sent() const { return sent_; }
  // When the byte being handed to onByte reached the chip on the wire (microseconds,
  // monotonic): a loaded simulator may hand bytes over late, the chip must not see the delay.
  uint64_t byteArrivalUs() const { return arrivalUs_; }
  uint64_t lost() const { return lost_; }
  void onEvents(uint32_t events) override;

 private:
  struct Timer : Loop::Handler {
    SerialLine* line = nullptr;
    void onEvents(uint32_t) override;
  };
  uint32_t rate() const;
  uint64_t byteUs() const;
  void pump();
  void arm();

  Loop& loop_;
  uint32_t fixedBaud_;
  uint32_t chipRate_ = 0;
  int master_ = -1, slave_ = -1, timer_ = -1;
  Timer timerHandler_;
  std::string path_;
  std::vector<std::pair<uint64_t, uint8_t>> in_;  // arrival time, byte
  size_t inHead_ = 0;
  std::string out_;
  uint64_t rxFree_ = 0, txFree_ = 0, busyUntil_ = 0;
  std::vector<uint64_t> outDue_;
  bool dropped_ = false;
  uint32_t pendingRate_ = 0;
  uint64_t received_ = 0, lost_ = 0, delivered_ = 0, sent_ = 0, arrivalUs_ = 0;
  size_t busyFifo_ = 0;
  bool busyChecked_ = true;
};

uint64_t nowUsMono();

}  // namespace qwsim
