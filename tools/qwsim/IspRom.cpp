// The LPC17xx serial ISP boot loader: synchronisation, echo, the command set with its return
// codes, UU-encoded data with block checksums, the sector map and flash timing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "BootRom.h"
#include "aSerialRates.h"
#include "Wire.h"

namespace qwsim {
namespace {

using nlohmann::json;

// The ISP return codes. answer sends them as decimal text, and the value 11 is not among them.
enum Code {
  CMD_SUCCESS = 0,
  INVALID_COMMAND = 1,
  SRC_ADDR_ERROR = 2,
  DST_ADDR_ERROR = 3,
  SRC_ADDR_NOT_MAPPED = 4,
  DST_ADDR_NOT_MAPPED = 5,
  COUNT_ERROR = 6,
  INVALID_SECTOR = 7,
  SECTOR_NOT_BLANK = 8,
  SECTOR_NOT_PREPARED = 9,
  COMPARE_ERROR = 10,
  PARAM_ERROR = 12,
  ADDR_ERROR = 13,
  ADDR_NOT_MAPPED = 14,
  CMD_LOCKED = 15,
  INVALID_CODE = 16,
  INVALID_BAUD_RATE = 17,
  INVALID_STOP_BIT = 18,
  CODE_READ_PROTECTION_ENABLED = 19,
};

// 512 KiB of flash in 30 sectors: sixteen of 4 KiB up to 0x10000, then fourteen of 32 KiB (16 × 4
// KiB + 14 × 32 KiB = 512 KiB).
constexpr uint32_t kFlashSize = 0x80000;
constexpr int kSectors = 30;
constexpr uint32_t kRam0 = 0x10000000, kRam0Size = 0x8000;
constexpr uint32_t kRam1 = 0x2007C000, kRam1Size = 0x8000;
constexpr uint32_t kIspRamEnd = 0x10000200;  // the boot loader's own work area
constexpr uint32_t kBootVector0 = 0x10000FF0;  // the boot loader's initial stack pointer
constexpr unsigned long kUnlockCode = 23130;   // the U command's argument that unlocks flash commands

// Example: sector 17 starts at 0x10000 + 1 × 0x8000 = 0x18000, and sectorOf(0x18000) = 16 + 1 =
// 17. sectorOf does no range check, so callers bound the address by kFlashSize first.
uint32_t sectorStart(int s) { return s < 16 ? uint32_t(s) * 0x1000 : 0x10000 + uint32_t(s - 16) * 0x8000; }
uint32_t sectorSize(int s) { return s < 16 ? 0x1000 : 0x8000; }
int sectorOf(uint32_t a) { return a < 0x10000 ? int(a / 0x1000) : 16 + int((a - 0x10000) / 0x8000); }

// Little-endian word; p must have four readable bytes.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The boot loader runs the flash only when word 7 of the vector table makes the sum of
// words 0 to 7 zero.
bool validUserCode(const std::vector<uint8_t>& flash) {
  uint32_t s = 0;
  // The sum wraps modulo 2^32, so word 7 is chosen as the two's complement of the sum of words 0
  // to 6.
  for (int w = 0; w < 8; ++w) s += le32(flash.data() + 4 * w);
  return s == 0;
}

// A zero six-bit value is sent as a backtick rather than a space, so encoded lines never end in
// spaces. Other values are masked to six bits and offset by 32.
char uu(unsigned v) { return v == 0 ? '`' : char((v & 0x3F) + 32); }

// The first character encodes the byte count, and each group of three bytes becomes four
// characters. A final partial group is padded with zero bytes. Example: 45 bytes give 1 + 15 × 4 =
// 61 characters, and the length character is 'M'.
std::string uuLine(const uint8_t* p, size_t n) {
  std::string s(1, uu(unsigned(n)));
  for (size_t i = 0; i < n; i += 3) {
    uint8_t a = p[i], b = i + 1 < n ? p[i + 1] : 0, c = i + 2 < n ? p[i + 2] : 0;
    s += uu(a >> 2);
    s += uu(((a & 3) << 4) | (b >> 4));
    s += uu(((b & 15) << 2) | (c >> 6));
    s += uu(c & 63);
  }
  return s;
}

// Decodes one line; false when it is malformed.
bool uuDecode(const std::string& line, std::vector<uint8_t>& out) {
  out.clear();
  if (line.empty()) return false;
  // The mask maps both a backtick and a space to 0, so either encoding of zero is accepted.
  auto v = [](char c) { return unsigned((uint8_t(c) - 32) & 0x3F); };
  size_t n = v(line[0]);
  // The line must carry at least four characters per started group of three bytes. Example: a
  // length of 10 needs 16 characters after the length character.
  if ((line.size() - 1) < (n + 2) / 3 * 4) return false;
  // Each group of four characters gives 24 bits, but only bytes up to the declared count n are
  // kept. The padding of the last group is therefore dropped.
  for (size_t i = 0; out.size() < n; i += 4) {
    unsigned w = v(line[1 + i]) << 18 | v(line[2 + i]) << 12 | v(line[3 + i]) << 6 | v(line[4 + i]);
    for (int k = 2; k >= 0 && out.size() < n; --k) out.push_back(uint8_t(w >> (8 * k)));
  }
  return true;
}

class IspRom final : public BootRom {
 public:
  // The baud default is 0, and the other settings fall back to the member defaults. boot_version
  // and device_id replace those defaults only when they are present.
  IspRom(Loop& loop, const json& cfg) : line_(loop, uint32_t(numberOf(cfg.value("baud", json()), 0))) {
    partId_ = uint32_t(numberOf(cfg.value("part_id", json()), 0x26013F37));
    if (cfg.contains("boot_version")) {
      bootMajor_ = unsigned(numberOf(cfg["boot_version"].at(0), 4));
      bootMinor_ = unsigned(numberOf(cfg["boot_version"].at(1), 1));
    }
    if (cfg.contains("device_id"))
      for (int i = 0; i < 4; ++i) deviceId_[i] = uint32_t(numberOf(cfg["device_id"].at(size_t(i)), 0));
    eraseMs_ = uint32_t(numberOf(cfg.value("erase_ms", json()), 100));
    copyMs_ = uint32_t(numberOf(cfg.value("copy_ms", json()), 1));
    flashFile_ = cfg.value("flash_file", std::string());
    flashImage_ = cfg.value("flash_image", std::string());
    crp_ = int(numberOf(cfg.value("crp", json()), 0));
    json f = cfg.value("faults", json::object());
    silent_ = f.value("silent", false);
    resendWrites_ = uint32_t(numberOf(f.value("resend_writes", json()), 0));
    badReadSums_ = uint32_t(numberOf(f.value("bad_read_checksums", json()), 0));
    dropAfter_ = numberOf(f.value("drop_after", json()), 0);
    hangupAfter_ = numberOf(f.value("hangup_after", json()), 0);
    // The flash starts erased (all 0xFF) and both RAM banks start zeroed.
    flash_.assign(kFlashSize, 0xFF);
    ram0_.assign(kRam0Size, 0);
    // The UART's receive FIFO holds 16 bytes: what arrives beyond those while the chip erases
    // or programs is lost, as on the part.
    line_.setBusyFifo(16);
    ram1_.assign(kRam1Size, 0);
    // Every received byte passes through onByte, which drives the whole state machine.
    line_.onByte = [this](uint8_t b) { onByte(b); };
  }

  bool open(std::string& error) {
    if (!flashImage_.empty()) {
      // What the flash held before (an old firmware, say); the rest is erased.
      std::ifstream in(flashImage_, std::ios::binary);
      if (!in) {
        error = "cannot read flash_image " + flashImage_;
        return false;
      }
      // A shorter image leaves the rest of the flash erased, and at most 512 KiB are read from a
      // longer one.
      in.read(reinterpret_cast<char*>(flash_.data()), long(flash_.size()));
    }
    return line_.open(error);
  }

  json ready() const override { return {{"chip", "lpc"}, {"pty", line_.path()}}; }

  json report() override {
    // The flash file is saved first so that the file matches the flash_sha256 in the report.
    saveFlash();
    json cmds = json::object();
    for (auto& [k, v] : commands_) cmds[std::string(1, k)] = v;
    return {{"chip", "lpc"},
            {"pty", line_.path()},
            {"state", stateName()},
            {"rate", line_.chipRate()},
            {"echo", echo_},
            {"commands", cmds},
            {"sectors_erased", sectorsErased_},
            {"copies", copies_},
            {"bytes_to_ram", bytesToRam_},
            {"resends_asked", resendsAsked_},
            {"checksums", checksums_},
            {"bytes_lost", line_.lost()},
            {"bytes_in", line_.delivered()},
            {"bytes_out", line_.sent()},
            {"busy_ms", double(busyUs_) / 1000.0},
            {"flash_file", flashFile_},
            {"flash_sha256", sha256Hex(flash_.data(), flash_.size())},
            {"valid_code", validUserCode(flash_)}};
  }

 private:
  // unsynced moves to syncWord on a '?', then to crystal after the "Synchronized" line, then to
  // ready after the crystal line. writeData and readWait are the data phases of W and R. running
  // and hung follow G, and the loader ignores all further input in either.
  enum class State { unsynced, syncWord, crystal, ready, writeData, readWait, running, hung };

  const char* stateName() const {
    switch (state_) {
      case State::unsynced: return "unsynced";
      case State::syncWord: return "sync";
      case State::crystal: return "crystal";
      case State::ready: return "ready";
      case State::writeData: return "write";
      case State::readWait: return "read";
      case State::running: return "running";
      case State::hung: return "hung";
    }
    return "?";
  }

  // The image is written to a temporary file and renamed only if every write succeeded. On failure
  // the old file is kept and no error is reported.
  void saveFlash() {
    if (flashFile_.empty()) return;
    std::string tmp = flashFile_ + ".tmp";
    std::ofstream out(tmp, std::ios::binary);
    out.write(reinterpret_cast<const char*>(flash_.data()), long(flash_.size()));
    out.close();
    if (out) std::rename(tmp.c_str(), flashFile_.c_str());
  }

  // The time counts towards busy_ms in the report, and the line is told it is busy for that long.
  void busy(uint64_t us) {
    busyUs_ += us;
    line_.busyFor(us);
  }

  // The first reply to every command is its return code in decimal followed by CRLF.
  void answer(int code) { line_.send(std::to_string(code) + "\r\n"); }

  void onByte(uint8_t b) {
    ++bytes_;
    // The fault thresholds count every byte, including those before synchronisation. hangup is
    // checked first, so it wins when both thresholds are reached. Example: with hangupAfter_ =
    // 100, the 100th byte hangs up the line and is not processed.
    if (hangupAfter_ && bytes_ >= hangupAfter_) {
      line_.hangup();
      return;
    }
    if (dropAfter_ && bytes_ >= dropAfter_) {
      line_.drop();
      return;
    }
    // A silent loader takes in bytes but never answers.
    if (silent_ || state_ == State::running || state_ == State::hung) return;
    if (state_ == State::unsynced) {
      if (b == '?') {
        // Automatic rate detection: the chip takes the host's rate from the "?".
        line_.setChipRate(line_.hostRate() ? line_.hostRate() : 115200);
        line_.send("Synchronized\r\n");
        state_ = State::syncWord;
        cur_.clear();
      }
      return;
    }
    // Extra '?' characters at the start of a line are ignored while the loader waits for
    // "Synchronized", and they are not echoed.
    if (state_ == State::syncWord && b == '?' && cur_.empty()) return;
    // Echo is on by default. It covers every byte including CR and LF, so the echoed line ending
    // goes out before the command's answer.
    if (echo_) line_.send(std::string(1, char(b)));
    if (b == '\n') {
      std::string text = cur_;
      // A single trailing CR is removed, so lines may end in either CRLF or LF.
      if (!text.empty() && text.back() == '\r') text.pop_back();
      cur_.clear();
      onLine(text);
      return;
    }
    // Characters past 256 are dropped, but the line still ends at the next '\n'.
    if (cur_.size() < 256) cur_ += char(b);
  }

  void onLine(const std::string& text) {
    switch (state_) {
      case State::syncWord:
        if (text == "Synchronized") {
          line_.send("OK\r\n");
          state_ = State::crystal;
        } else {
          // Any other line sends the loader back to waiting for '?' and forgets the detected rate.
          state_ = State::unsynced;
          line_.setChipRate(0);
        }
        return;
      case State::crystal:
        // The crystal frequency line is not checked; any line, even an empty one, is accepted.
        line_.send("OK\r\n");
        state_ = State::ready;
        return;
      case State::ready:
        command(text);
        return;
      case State::writeData:
        writeLine(text);
        return;
      case State::readWait:
        readAnswer(text);
        return;
      default:
        return;
    }
  }

  // RAM the host may write: above the boot loader's work area.
  uint8_t* ram(uint32_t a, uint32_t n, bool forWrite) {
    // The bounds are written as subtractions so that a + n cannot overflow. A range ending exactly
    // at the end of a bank is allowed. For writes, the first 0x200 bytes of RAM0 are refused: W to
    // 0x10000000 fails, while W to 0x10000200 succeeds. RAM1 has no protected part.
    if (a >= kRam0 && a - kRam0 <= kRam0Size && n <= kRam0Size - (a - kRam0)) {
      if (forWrite && a < kIspRamEnd) return nullptr;
      return ram0_.data() + (a - kRam0);
    }
    if (a >= kRam1 && a - kRam1 <= kRam1Size && n <= kRam1Size - (a - kRam1)) return ram1_.data() + (a - kRam1);
    return nullptr;
  }

  bool sectorsOk(uint32_t first, uint32_t last) const { return first <= last && last < kSectors; }

  // A command line: its letter and up to four decimal arguments.
  struct Args {
    unsigned long a[4] = {0, 0, 0, 0};
    int n = 0;
  };

  // Parsing starts after the command letter and stops at the fourth number or at the first text
  // that is not a number. Example: "P 0 3" gives n = 2 and a = {0, 3}, while "P 0 x 3" gives n =
  // 1.
  static Args argsOf(const std::string& text) {
    Args r;
    const char* p = text.c_str() + 1;
    while (r.n < 4) {
      char* end = nullptr;
      while (*p == ' ') ++p;
      if (!*p) break;
      r.a[r.n] = std::strtoul(p, &end, 10);
      if (end == p) break;
      p = end;
      ++r.n;
    }
    return r;
  }

  void command(const std::string& text) {
    if (text.empty()) return;
    char c = text[0];
    // Every line is counted under its letter before it is checked, including unknown letters;
    // report() lists these counts.
    ++commands_[c];
    const Args args = argsOf(text);
    const unsigned long* a = args.a;
    const int n = args.n;
    switch (c) {
      case 'U':
        if (n != 1) return answer(PARAM_ERROR);
        if (a[0] != kUnlockCode) return answer(INVALID_CODE);
        // Flash commands stay unlocked for the rest of the session.
        unlocked_ = true;
        return answer(CMD_SUCCESS);
      case 'A':
        if (n != 1 || a[0] > 1) return answer(PARAM_ERROR);
        answer(CMD_SUCCESS);
        // The new echo setting applies from the next received byte, since the A line itself was
        // already echoed.
        echo_ = a[0] == 1;
        return;
      case 'B': return setRate(args);
      case 'J':
        answer(CMD_SUCCESS);
        return line_.send(std::to_string(partId_) + "\r\n");
      case 'K':
        answer(CMD_SUCCESS);
        return line_.send(std::to_string(bootMajor_) + "\r\n" + std::to_string(bootMinor_) + "\r\n");
      case 'N': {
        answer(CMD_SUCCESS);
        std::string s;
        for (uint32_t w : deviceId_) s += std::to_string(w) + "\r\n";
        return line_.send(s);
      }
      case 'P':
        if (n != 2) return answer(PARAM_ERROR);
        if (!sectorsOk(uint32_t(a[0]), uint32_t(a[1]))) return answer(INVALID_SECTOR);
        // Each successful E or C clears every sector's prepared flag. Each erase or copy therefore
        // needs a fresh P first.
        for (unsigned long s = a[0]; s <= a[1]; ++s) prepared_[s] = true;
        return answer(CMD_SUCCESS);
      case 'E': return erase(args);
      case 'I': return blankCheck(args);
      case 'W': return writeToRam(args);
      case 'R': return readMemory(args);
      case 'C': return copyToFlash(args);
      case 'M': return compare(args);
      case 'G': return go(args);
      default: return answer(INVALID_COMMAND);
    }
  }

  void setRate(const Args& args) {
    const unsigned long* a = args.a;
    if (args.n != 2) return answer(PARAM_ERROR);
    // The rates of the host's serial stream from 9600 up.
    if (a[0] < 9600 || a[0] > UINT32_MAX || aSerialRate_Index(uint32_t(a[0])) < 0) return answer(INVALID_BAUD_RATE);
    if (a[1] != 1 && a[1] != 2) return answer(INVALID_STOP_BIT);
    answer(CMD_SUCCESS);
    // The new rate applies once the answer has left at the old one.
    line_.setChipRateAfterOutput(uint32_t(a[0]));
  }

  void erase(const Args& args) {
    const unsigned long* a = args.a;
    if (args.n != 2) return answer(PARAM_ERROR);
    if (!unlocked_) return answer(CMD_LOCKED);
    if (!sectorsOk(uint32_t(a[0]), uint32_t(a[1]))) return answer(INVALID_SECTOR);
    // Under CRP level 2 or higher, only an erase of all sectors (0 to 29) is allowed.
    if (crp_ >= 2 && !(a[0] == 0 && a[1] == kSectors - 1)) return answer(CODE_READ_PROTECTION_ENABLED);
    // Every sector is checked before any is erased, so one unprepared sector leaves the flash
    // untouched.
    for (unsigned long s = a[0]; s <= a[1]; ++s)
      if (!prepared_[s]) return answer(SECTOR_NOT_PREPARED);
    for (unsigned long s = a[0]; s <= a[1]; ++s) {
      std::fill(flash_.begin() + sectorStart(int(s)), flash_.begin() + sectorStart(int(s)) + sectorSize(int(s)), 0xFF);
      ++sectorsErased_;
    }
    clearPrepared();
    // Example: "E 0 3" with eraseMs_ = 100 makes the loader busy for 4 × 100 × 1000 = 400000 µs.
    busy(uint64_t(a[1] - a[0] + 1) * eraseMs_ * 1000);
    answer(CMD_SUCCESS);
  }

  void blankCheck(const Args& args) {
    const unsigned long* a = args.a;
    if (args.n != 2) return answer(PARAM_ERROR);
    if (!sectorsOk(uint32_t(a[0]), uint32_t(a[1]))) return answer(INVALID_SECTOR);
    if (a[0] == 0) {
      // While the boot loader runs, the first 64 bytes of sector 0 read as its own
      // vectors: the check of sector 0 always fails there.
      answer(SECTOR_NOT_BLANK);
      return line_.send("0\r\n" + std::to_string(kBootVector0) + "\r\n");
    }
    // The range is scanned word by word. The offset and value of the first word that is not blank
    // are sent in decimal after the code.
    for (uint32_t x = sectorStart(int(a[0])); x < sectorStart(int(a[1])) + sectorSize(int(a[1])); x += 4) {
      if (le32(flash_.data() + x) != 0xFFFFFFFF) {
        answer(SECTOR_NOT_BLANK);
        return line_.send(std::to_string(x) + "\r\n" + std::to_string(le32(flash_.data() + x)) + "\r\n");
      }
    }
    answer(CMD_SUCCESS);
  }

  void writeToRam(const Args& args) {
    const unsigned long* a = args.a;
    if (args.n != 2) return answer(PARAM_ERROR);
    if (crp_ >= 2) return answer(CODE_READ_PROTECTION_ENABLED);
    if (a[0] % 4) return answer(ADDR_ERROR);
    if (a[1] % 4) return answer(COUNT_ERROR);
    // The whole range is checked here, so each block confirmed later lies inside mapped, writable
    // RAM.
    if (!ram(uint32_t(a[0]), uint32_t(a[1]), true)) return answer(ADDR_NOT_MAPPED);
    answer(CMD_SUCCESS);
    xferAddr_ = uint32_t(a[0]);
    xferCount_ = uint32_t(a[1]);
    xferPos_ = xferConfirmed_ = 0;
    xferLines_ = 0;
    block_.clear();
    // A count of zero is answered with success and the loader stays ready, with no data phase.
    state_ = xferCount_ ? State::writeData : State::ready;
  }

  void readMemory(const Args& args) {
    const unsigned long* a = args.a;
    if (args.n != 2) return answer(PARAM_ERROR);
    if (crp_ >= 1) return answer(CODE_READ_PROTECTION_ENABLED);
    if (a[0] % 4) return answer(ADDR_ERROR);
    if (a[1] % 4) return answer(COUNT_ERROR);
    // Reads may cover flash or either RAM bank, including the loader's own work area.
    const uint8_t* src = readable(uint32_t(a[0]), uint32_t(a[1]));
    if (!src) return answer(ADDR_NOT_MAPPED);
    answer(CMD_SUCCESS);
    // The whole range is copied up front, so a resent block carries the same bytes as the first
    // attempt.
    readData_.assign(src, src + a[1]);
    xferPos_ = xferConfirmed_ = 0;
    if (!readData_.empty()) sendReadBlock();
  }

  void copyToFlash(const Args& args) {
    const unsigned long* a = args.a;
    if (args.n != 3) return answer(PARAM_ERROR);
    if (!unlocked_) return answer(CMD_LOCKED);
    if (crp_ >= 2) return answer(CODE_READ_PROTECTION_ENABLED);
    uint32_t dst = uint32_t(a[0]), src = uint32_t(a[1]), cnt = uint32_t(a[2]);
    // The destination must be a multiple of 256, and the count one of the four sizes. The
    // destination end is bounded by subtraction so the addition cannot overflow.
    if (dst % 256) return answer(DST_ADDR_ERROR);
    if (src % 4) return answer(SRC_ADDR_ERROR);
    if (cnt != 256 && cnt != 512 && cnt != 1024 && cnt != 4096) return answer(COUNT_ERROR);
    if (dst >= kFlashSize || cnt > kFlashSize - dst) return answer(DST_ADDR_NOT_MAPPED);
    const uint8_t* from = ram(src, cnt, false);
    if (!from) return answer(SRC_ADDR_NOT_MAPPED);
    // Every sector the copy touches must be prepared. Example: dst 0xFF00 with 512 bytes spans
    // sectorOf(0xFF00) = 15 to sectorOf(0x100FF) = 16.
    for (int s = sectorOf(dst); s <= sectorOf(dst + cnt - 1); ++s)
      if (!prepared_[s]) return answer(SECTOR_NOT_PREPARED);
    // Programming can only clear bits, as on the real part.
    for (uint32_t i = 0; i < cnt; ++i) flash_[dst + i] &= from[i];
    ++copies_;
    clearPrepared();
    // Busy time is charged per 256-byte page. Example: 1024 bytes cost 4 × copyMs_ ms.
    busy(uint64_t(cnt / 256) * copyMs_ * 1000);
    answer(CMD_SUCCESS);
  }

  void compare(const Args& args) {
    const unsigned long* a = args.a;
    if (args.n != 3) return answer(PARAM_ERROR);
    if (crp_ >= 1) return answer(CODE_READ_PROTECTION_ENABLED);
    // There is no alignment check, and either side may be in flash or RAM. The reported index is
    // the offset of the first differing byte.
    const uint8_t* x = readable(uint32_t(a[0]), uint32_t(a[2]));
    const uint8_t* y = readable(uint32_t(a[1]), uint32_t(a[2]));
    if (!x || !y) return answer(ADDR_NOT_MAPPED);
    for (uint32_t i = 0; i < a[2]; ++i)
      if (x[i] != y[i]) {
        answer(COMPARE_ERROR);
        return line_.send(std::to_string(i) + "\r\n");
      }
    answer(CMD_SUCCESS);
  }

  void go(const Args& args) {
    if (args.n != 1) return answer(PARAM_ERROR);
    if (!unlocked_) return answer(CMD_LOCKED);
    if (crp_ >= 2) return answer(CODE_READ_PROTECTION_ENABLED);
    answer(CMD_SUCCESS);
    // The flash is saved before the hand-over, so the file holds what the firmware will run.
    saveFlash();
    // Only address 0 with a valid vector table hands over to the module. Any other jump leaves the
    // loader hung, and it then ignores all input.
    if (args.a[0] == 0 && validUserCode(flash_)) {
      state_ = State::running;
      if (onHandOver) onHandOver();
    } else {
      state_ = State::hung;  // whatever runs there, it is not a module
    }
  }

  const uint8_t* readable(uint32_t a, uint32_t n) {
    // Flash is tried first, then RAM without the write restriction.
    if (a < kFlashSize && n <= kFlashSize - a) return flash_.data() + a;
    return ram(a, n, false);
  }

  void clearPrepared() {
    for (bool& p : prepared_) p = false;
  }

  void writeLine(const std::string& text) {
    // The checksum line is due after every 20 data lines, or as soon as the expected bytes have
    // all arrived. Example: W of 1000 bytes in 45-byte lines takes 20 lines (900 bytes), then a
    // checksum, then 3 lines (45, 45, 10), then a checksum.
    bool checksumDue = xferLines_ == 20 || xferPos_ >= xferCount_;
    if (!checksumDue) {
      std::vector<uint8_t> bytes;
      // A malformed line adds no bytes but still counts towards the 20 lines.
      if (!uuDecode(text, bytes)) bytes.clear();
      size_t room = xferCount_ - xferPos_;
      // Bytes beyond the declared count are dropped.
      if (bytes.size() > room) bytes.resize(room);
      block_.insert(block_.end(), bytes.begin(), bytes.end());
      xferPos_ += uint32_t(bytes.size());
      ++xferLines_;
      return;
    }
    // The checksum is the plain byte sum modulo 2^32.
    uint32_t mine = 0;
    for (uint8_t b : block_) mine += b;
    uint32_t theirs = uint32_t(std::strtoul(text.c_str(), nullptr, 10));
    ++checksums_;
    // The resend_writes fault refuses a correct block that many times. RAM is written only on OK;
    // a RESEND rewinds to the last confirmed byte, so the host must send the whole block again.
    if (mine == theirs && resendWrites_ == 0) {
      std::memcpy(ram(xferAddr_ + xferConfirmed_, uint32_t(block_.size()), false), block_.data(), block_.size());
      bytesToRam_ += block_.size();
      xferConfirmed_ = xferPos_;
      line_.send("OK\r\n");
    } else {
      if (mine == theirs) --resendWrites_;
      ++resendsAsked_;
      xferPos_ = xferConfirmed_;
      line_.send("RESEND\r\n");
    }
    block_.clear();
    xferLines_ = 0;
    if (xferConfirmed_ >= xferCount_) state_ = State::ready;
  }

  // A block is up to 20 lines of 45 bytes (900 bytes), starting at the last confirmed byte and
  // followed by its sum. The bad_read_checksums fault adds 1 to the sum of each of the first N
  // blocks.
  void sendReadBlock() {
    std::string out;
    uint32_t pos = xferConfirmed_, lines = 0, sum = 0;
    while (pos < readData_.size() && lines < 20) {
      size_t n = std::min<size_t>(45, readData_.size() - pos);
      out += uuLine(readData_.data() + pos, n) + "\r\n";
      for (size_t i = 0; i < n; ++i) sum += readData_[pos + i];
      pos += uint32_t(n);
      ++lines;
    }
    if (badReadSums_ > 0) {
      --badReadSums_;
      ++sum;
    }
    out += std::to_string(sum) + "\r\n";
    xferPos_ = pos;
    line_.send(out);
    state_ = State::readWait;
  }

  void readAnswer(const std::string& text) {
    // OK moves past the block just sent. RESEND sends the same block again from xferConfirmed_,
    // and any other line abandons the read.
    if (text == "OK") {
      xferConfirmed_ = xferPos_;
      if (xferConfirmed_ >= readData_.size()) {
        state_ = State::ready;
        return;
      }
    } else if (text != "RESEND") {
      state_ = State::ready;  // the host gave up on the read
      return;
    }
    sendReadBlock();
  }

  SerialLine line_;
  State state_ = State::unsynced;
  std::string cur_;
  bool echo_ = true, unlocked_ = false;
  uint32_t partId_ = 0x26013F37, bootMajor_ = 4, bootMinor_ = 1;
  uint32_t deviceId_[4] = {0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6978};
  uint32_t eraseMs_ = 100, copyMs_ = 1;
  int crp_ = 0;
  bool silent_ = false;
  uint32_t resendWrites_ = 0, badReadSums_ = 0;
  // A threshold of 0 disables that fault; bytes_ counts every byte received.
  uint64_t dropAfter_ = 0, hangupAfter_ = 0, bytes_ = 0;
  std::string flashFile_, flashImage_;
  std::vector<uint8_t> flash_, ram0_, ram1_;
  bool prepared_[kSectors] = {};
  // For W, xferPos_ is the number of bytes taken into the current block; for R, it is the end of
  // the block last sent. xferConfirmed_ is the number of bytes accepted so far.
  uint32_t xferAddr_ = 0, xferCount_ = 0, xferPos_ = 0, xferConfirmed_ = 0, xferLines_ = 0;
  std::vector<uint8_t> block_, readData_;
  std::map<char, uint64_t> commands_;
  uint64_t busyUs_ = 0, checksums_ = 0;
  uint64_t sectorsErased_ = 0, copies_ = 0, bytesToRam_ = 0, resendsAsked_ = 0;
};

}  // namespace

std::unique_ptr<BootRom> createIspRom(Loop& loop, const json& cfg, std::string& error) {
  auto rom = std::make_unique<IspRom>(loop, cfg);
  // When open fails, the message is left in error and no loader is returned.
  if (!rom->open(error)) return nullptr;
  return rom;
}

}  // namespace qwsim
