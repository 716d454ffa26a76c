// The i.MX serial download boot loader: status, register read and write, file and DCD
// writes, jump; over a serial line (plain bytes) and over USB HID (reports 1 to 4).
#include <sys/eventfd.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include "BootRom.h"
#include "Wire.h"
#ifdef QWSIM_USB
#include "usbemu.h"
#endif

namespace qwsim {
namespace {

using nlohmann::json;

// Status words go out as four little-endian bytes; the HAB word, chosen by hab_closed, precedes
// most replies.
constexpr uint32_t kHabOpen = 0x56787856, kHabClosed = 0x12343412;
constexpr uint32_t kComplete = 0x88888888, kWriteDone = 0x128A8A12, kStatusOk = 0xF0F0F0F0;
constexpr uint32_t kJumpRefused = 0x8F8F8F8F, kTransferError = 0x8D8D8D8D;
// Command types (the first two bytes of a command, big-endian).
constexpr uint16_t kReadRegister = 0x0101, kWriteRegister = 0x0202, kWriteFile = 0x0404, kErrorStatus = 0x0505,
                   kDcdWrite = 0x0A0A, kJumpAddress = 0x0B0B;
// Silence after which the serial boot loader forgets a partial command.
constexpr uint64_t kCommandGapUs = 100000;

// Command fields are read big-endian, while reply words leave little-endian through putLE.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// e.g. putLE(0x11223344) appends 44 33 22 11.
void putLE(std::vector<uint8_t>& v, uint32_t w) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(w >> (8 * i)));
}

class SdpRom final : public BootRom {
 public:
  // Fault counts left at 0 are off, and status_from defaults to 1 so every status request is
  // answered.
  SdpRom(Loop& loop, const json& cfg) : loop_(loop), cfg_(cfg) {
    hab_ = cfg.value("hab_closed", false) ? kHabClosed : kHabOpen;
    banner_ = cfg.value("banner", std::string("loader running\r\n"));
    if (cfg.contains("unique_id")) {
      uid_[0] = uint32_t(numberOf(cfg["unique_id"].at(0), 0));
      uid_[1] = uint32_t(numberOf(cfg["unique_id"].at(1), 0));
    }
    json f = cfg.value("faults", json::object());
    silent_ = f.value("silent", false);
    statusFrom_ = uint32_t(numberOf(f.value("status_from", json()), 1));
    errorAfter_ = numberOf(f.value("error_after", json()), 0);
    noComplete_ = f.value("no_complete", false);
    dropAfter_ = numberOf(f.value("drop_after", json()), 0);
    hangupAfter_ = numberOf(f.value("hangup_after", json()), 0);
  }

  // The eventfd leaves the loop before it is closed so the loop never polls a closed descriptor.
  ~SdpRom() override {
    if (bell_ >= 0) {
      loop_.remove(bell_);
      ::close(bell_);
    }
  }

  bool open(qwemu::UsbEmulator* emulator, std::string& error) {
    // The serial line opens unless "pty" is false; it defaults on only without "hid", and both
    // transports can run at once.
    if (cfg_.value("pty", !cfg_.value("hid", false))) {
      line_ = std::make_unique<SerialLine>(loop_, 0);
      if (!line_->open(error)) return false;
      // The boot loader's serial port runs at 115200 baud.
      line_->setChipRate(115200);
      line_->onByte = [this](uint8_t b) { onSerialByte(b); };
    }
    if (cfg_.value("hid", false)) {
#ifdef QWSIM_USB
      if (!emulator) {
        error = "the HID boot loader needs the emulated USB bus";
        return false;
      }
      qwemu::HidDeviceConfig hc;
      hc.vendorId = uint16_t(numberOf(cfg_.value("vendor", json()), 0x1FC9));
      hc.productId = uint16_t(numberOf(cfg_.value("product", json()), 0x0130));
      hid_ = emulator->AddHidDevice(hc, &error);
      if (!hid_) return false;
      // The eventfd rings the loop from the bus thread; bellHandler_ points back here so the loop
      // calls takeHidReports.
      bell_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      bellHandler_.rom = this;
      loop_.add(bell_, EPOLLIN, &bellHandler_);
      // Reports arrive on umockdev's thread; the loop takes them from the queue.
      hid_->SetOutputHandler([this](const uint8_t* p, size_t n) {
        // Leaving the bus happens here, on the bus's own thread, so the host's very next
        // report already finds the device gone.
        hidBytes_ += n;
        if (hangupAfter_ && hidBytes_ >= hangupAfter_) {
          hid_->Unplug();
          return;
        }
        {
          std::lock_guard<std::mutex> lock(hidMutex_);
          hidIn_.emplace_back(p, p + n);
        }
        // Adding 1 to the counter wakes the loop; several reports can share one wake because
        // takeHidReports empties the whole queue.
        uint64_t one = 1;
        if (::write(bell_, &one, sizeof one) < 0) {
          // The counter cannot overflow here; nothing to do.
        }
      });
#else
      (void)emulator;
      error = "qwsim was built without the emulated USB bus";
      return false;
#endif
    }
    return true;
  }

  json ready() const override {
    json j = {{"chip", "imx"}};
    j["pty"] = line_ ? json(line_->path()) : json(nullptr);
#ifdef QWSIM_USB
    j["hid"] = hid_ ? json(hid_->Node()) : json(nullptr);
#endif
    return j;
  }

  // Each load reports size, completion and hash, and its bytes in hex only up to 64 KiB.
  json report() override {
    json loads = json::array();
    for (const auto& l : loads_) {
      json e = {{"address", l.address}, {"size", l.bytes.size()}, {"complete", l.complete},
                {"sha256", sha256Hex(l.bytes.data(), l.bytes.size())}};
      if (l.bytes.size() <= 65536) e["hex"] = hex(l.bytes.data(), l.bytes.size());
      loads.push_back(e);
    }
    // jumped_to stays null until a jump is accepted.
    return {{"chip", "imx"},
            {"status_requests", statusRequests_},
            {"commands", commands_},
            {"associations", associations_},
            {"loads", loads},
            {"jumped_to", jumped_ ? json(jumpAddress_) : json(nullptr)},
            {"bytes_lost", line_ ? line_->lost() : 0}};
  }

 private:
  // count is the length the command announced and bytes what has arrived; dcd marks DCD writes,
  // which a jump cannot target.
  struct Load {
    uint32_t address = 0;
    uint32_t count = 0;
    bool dcd = false;
    bool complete = false;
    std::vector<uint8_t> bytes;
  };
  struct Bell : Loop::Handler {
    SdpRom* rom = nullptr;
    void onEvents(uint32_t) override { rom->takeHidReports(); }
  };

  // ---- transports ----

  void reply(bool viaHid, const std::vector<uint8_t>& payload, bool withHab = true) {
    // Over HID a reply is report 3 with the HAB word in four little-endian bytes, then the payload
    // in 64-byte report 4 chunks padded to 65 bytes; a 4-byte payload makes one report 4 with 60
    // zero bytes, an empty payload none.
    if (viaHid) {
#ifdef QWSIM_USB
      if (!hid_) return;
      if (withHab) {
        uint8_t r3[5] = {3, uint8_t(hab_), uint8_t(hab_ >> 8), uint8_t(hab_ >> 16), uint8_t(hab_ >> 24)};
        hid_->SendInput(r3, sizeof r3);
      }
      for (size_t i = 0; i < payload.size(); i += 64) {
        uint8_t r4[65] = {4};
        for (size_t k = 0; k < 64 && i + k < payload.size(); ++k) r4[1 + k] = payload[i + k];
        hid_->SendInput(r4, sizeof r4);
      }
#endif
      return;
    }
    std::string out;
    // On the serial line the HAB word and payload go out in one send.
    if (withHab) {
      std::vector<uint8_t> h;
      putLE(h, hab_);
      out.assign(h.begin(), h.end());
    }
    out.append(payload.begin(), payload.end());
    line_->send(out);
  }

  void takeHidReports() {
    uint64_t v;
    // Draining the nonblocking eventfd resets its counter so the next report rings again.
    while (::read(bell_, &v, sizeof v) > 0) {
    }
    std::deque<std::vector<uint8_t>> reports;
    {
      std::lock_guard<std::mutex> lock(hidMutex_);
      // Swapping under the lock keeps it held briefly; the reports are then handled without it.
      reports.swap(hidIn_);
    }
    for (auto& r : reports) {
      if (r.empty() || gone_) continue;
      if (!countBytes(r.size(), true)) return;
      if (silent_) continue;
      // Report 1 must hold its ID plus a 16-byte command and counts only between transfers; report
      // 2 is data and counts only while a load is open; anything else is ignored.
      if (r[0] == 1 && r.size() >= 17 && !load_) {
        command(r.data() + 1, true);
      } else if (r[0] == 2 && load_) {
        data(r.data() + 1, r.size() - 1, true);
      }
    }
  }

  void onSerialByte(uint8_t b) {
    if (gone_ || !countBytes(1, false) || silent_) return;
    // While a load is open every serial byte is file data, never a command.
    if (load_) {
      data(&b, 1, false);
      return;
    }
    // A partial command followed by silence is dropped, so that stray bytes (another
    // program probing the port, a glitch) do not shift every later command. The silence is
    // measured on the wire, not by when this process got round to the bytes.
    const uint64_t now = line_->byteArrivalUs();
    // A byte at 0 µs then one at 150000 µs: the gap exceeds 100000, so the first is dropped and
    // the second starts a new command.
    if (!cmd_.empty() && now - lastCmdByteUs_ > kCommandGapUs) cmd_.clear();
    lastCmdByteUs_ = now;
    cmd_.push_back(b);
    static const uint8_t kAssociate[4] = {0x23, 0x45, 0x45, 0x23};
    // The association probe is answered only when it fills the buffer, checked at its fourth byte.
    if (cmd_.size() == 4 && std::equal(cmd_.begin(), cmd_.end(), kAssociate)) {
      ++associations_;
      cmd_.clear();
      line_->send(std::string("\x23\x45\x45\x23", 4));  // the boot loader answers with the same magic
      return;
    }
    // Serial commands are 16 bytes; the buffer is swapped out first so command runs with cmd_
    // already empty.
    if (cmd_.size() == 16) {
      std::vector<uint8_t> c;
      c.swap(cmd_);
      command(c.data(), false);
    }
  }

  // Counts received bytes for the line faults; false once the transport is gone.
  bool countBytes(size_t n, bool viaHid) {
    // received_ counts both transports together. Here a hangup ends only the serial line, while
    // drop_after silences every transport for good.
    received_ += n;
    if (hangupAfter_ && received_ >= hangupAfter_ && !viaHid) {
      gone_ = true;
      if (line_) line_->hangup();
      return false;
    }
    if (dropAfter_ && received_ >= dropAfter_) {
      if (line_) line_->drop();
      silent_ = true;
    }
    return true;
  }

  // ---- protocol ----

  void command(const uint8_t* c, bool viaHid) {
    // Type is bytes 0-1, address bytes 2-5 and count bytes 7-10; byte 6 is not read. Each type is
    // tallied under its four hex digits, e.g. "0505".
    uint16_t type = uint16_t(c[0] << 8 | c[1]);
    uint32_t address = be32(c + 2);
    uint32_t count = be32(c + 7);
    char key[8];
    std::snprintf(key, sizeof key, "%04X", type);
    commands_[key] = commands_.value(key, 0) + 1;
    switch (type) {
      case kErrorStatus: {
        ++statusRequests_;
        // With status_from 3 the first two status requests get no answer and the third does.
        if (statusRequests_ < statusFrom_) return;
        std::vector<uint8_t> p;
        putLE(p, kStatusOk);
        return reply(viaHid, p);
      }
      case kReadRegister: {
        std::vector<uint8_t> p;
        // One word per started four bytes: count 6 reads offsets 0 and 4, and count 0 still
        // answers one zero word.
        for (uint32_t off = 0; off < count; off += 4) putLE(p, wordAt(address + off));
        if (p.empty()) putLE(p, 0);
        return reply(viaHid, p);
      }
      case kWriteRegister: {
        // Register writes are acknowledged but not stored, so wordAt never sees them.
        std::vector<uint8_t> p;
        putLE(p, kWriteDone);
        return reply(viaHid, p);
      }
      case kWriteFile:
      case kDcdWrite: {
        Load l;
        l.address = address;
        l.count = count;
        l.dcd = type == kDcdWrite;
        // loads_ is a deque, so load_ stays valid as later loads are appended.
        loads_.push_back(l);
        load_ = &loads_.back();
        // A zero-length transfer completes at once.
        if (count == 0) finishLoad(viaHid);
        return;
      }
      case kJumpAddress: {
        bool known = false;
        // A jump is accepted only into the received bytes of a complete file load, not a DCD one.
        for (const auto& l : loads_) known = known || (l.complete && !l.dcd && address >= l.address &&
                                                       address - l.address < l.bytes.size());
        if (!known) {
          std::vector<uint8_t> p;
          putLE(p, kJumpRefused);
          return reply(viaHid, p);
        }
        // An accepted jump answers with the HAB word alone.
        reply(viaHid, {});
        jumped_ = true;
        jumpAddress_ = address;
        // The loaded program announces itself on the serial line it was loaded through.
        if (!viaHid && !banner_.empty()) line_->send(banner_);
        handOver();
        return;
      }
      default:
        return;  // the boot loader ignores what it does not know
    }
  }

  void data(const uint8_t* p, size_t n, bool viaHid) {
    Load& l = *load_;
    // Bytes past the announced count are dropped: count 10 and a 64-byte report keep 10.
    size_t take = std::min<size_t>(n, l.count - l.bytes.size());
    l.bytes.insert(l.bytes.end(), p, p + take);
    dataBytes_ += take;
    // dataBytes_ runs across all loads. The error fires once; the load stays incomplete in loads_,
    // and the following bytes are no longer taken as data.
    if (errorAfter_ && dataBytes_ >= errorAfter_) {
      errorAfter_ = 0;
      load_ = nullptr;
      std::vector<uint8_t> e;
      putLE(e, kTransferError);
      return reply(viaHid, e);
    }
    if (l.bytes.size() >= l.count) finishLoad(viaHid);
  }

  void finishLoad(bool viaHid) {
    // The load counts as complete even when no_complete suppresses the answer.
    load_->complete = true;
    bool dcd = load_->dcd;
    load_ = nullptr;
    if (noComplete_) return;
    std::vector<uint8_t> p;
    // DCD writes end with the write-done word, file writes with the complete word.
    putLE(p, dcd ? kWriteDone : kComplete);
    reply(viaHid, p);
  }

  uint32_t wordAt(uint32_t a) {
    // Two fixed addresses answer the configured unique_id words.
    if (a == 0x401F4410) return uid_[0];
    if (a == 0x401F4420) return uid_[1];
    // Newest load first, so a later overlapping load wins; the word must lie wholly in the
    // received bytes and is read little-endian, else 0.
    for (auto it = loads_.rbegin(); it != loads_.rend(); ++it) {
      if (a >= it->address && a - it->address + 4 <= it->bytes.size()) {
        const uint8_t* q = it->bytes.data() + (a - it->address);
        return uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 | uint32_t(q[3]) << 24;
      }
    }
    return 0;
  }

  // The loaded code runs: the boot loader leaves the bus and the module comes up.
  void handOver() {
    // gone_ stops both transports from handling further input.
    gone_ = true;
#ifdef QWSIM_USB
    if (hid_) hid_->Unplug();
#endif
    if (onHandOver) onHandOver();
  }

  Loop& loop_;
  json cfg_;
  std::unique_ptr<SerialLine> line_;
#ifdef QWSIM_USB
  qwemu::HidDevice* hid_ = nullptr;
#endif
  int bell_ = -1;
  Bell bellHandler_;
  std::mutex hidMutex_;  // guards hidIn_ (filled on umockdev's thread)
  std::deque<std::vector<uint8_t>> hidIn_;

  uint32_t hab_ = kHabOpen;
  std::string banner_;
  uint32_t uid_[2] = {0x0C0FFEE0, 0x00ABCDEF};
  bool silent_ = false, noComplete_ = false, gone_ = false, jumped_ = false;
  uint32_t statusFrom_ = 1, jumpAddress_ = 0;
  // Fault thresholds are cumulative byte counts, 0 meaning off.
  uint64_t errorAfter_ = 0, dropAfter_ = 0, hangupAfter_ = 0, received_ = 0, dataBytes_ = 0;
  uint64_t statusRequests_ = 0, associations_ = 0;
  uint64_t hidBytes_ = 0;  // touched only on umockdev's thread
  json commands_ = json::object();
  std::vector<uint8_t> cmd_;
  uint64_t lastCmdByteUs_ = 0;
  std::deque<Load> loads_;
  // Points into loads_ while a transfer is open, null otherwise.
  Load* load_ = nullptr;
};

}  // namespace

std::unique_ptr<BootRom> createIspRom(Loop& loop, const json& cfg, std::string& error);

bool bootNeedsUsb(const std::string& bootJson) {
  if (bootJson.empty()) return false;
  // Parsing with exceptions off yields a discarded value on bad text, which is not an object, so
  // malformed boot JSON means no USB.
  json cfg = json::parse(bootJson, nullptr, false);
  return cfg.is_object() && cfg.value("chip", std::string()) == "imx" && cfg.value("hid", false);
}

std::unique_ptr<BootRom> createBootRom(Loop& loop, const std::string& bootJson, qwemu::UsbEmulator* emulator,
                                       std::string& error) {
  json cfg = json::parse(bootJson, nullptr, false);
  if (!cfg.is_object()) {
    error = "boot: not a JSON object";
    return nullptr;
  }
  try {
    // value() throws when "chip" exists but is not a string; the catch below turns that into the
    // error text.
    std::string chip = cfg.value("chip", std::string());
    if (chip == "lpc") return createIspRom(loop, cfg, error);
    if (chip == "imx") {
      auto rom = std::make_unique<SdpRom>(loop, cfg);
      // An i.MX boot loader whose transports fail to open is dropped, returning nullptr with the
      // error set.
      if (!rom->open(emulator, error)) return nullptr;
      return rom;
    }
    error = "boot: \"chip\" is \"lpc\" or \"imx\"";
  } catch (const std::exception& e) {
    error = std::string("boot: ") + e.what();
  }
  return nullptr;
}

}  // namespace qwsim
