/*
 * Drives an NXP LPC chip's ISP boot loader over a serial stream as text lines. Sync performs the
 * opening handshake, command and returnCode send a line and turn its numeric return code into an
 * aErr, and Write and Read move data as uuencoded lines in checksummed blocks. Every read goes
 * through readByte, which polls up to an absolute monotonic deadline that GetEcho, Response and
 * GetLine push forward as bytes arrive. The echo flag, changed only by a successful SetEcho,
 * decides whether a sent line's echo is consumed and where the return code sits in an answer.
 * Connect must succeed first, and the rate it sets sizes every timeout.
 */
#include "NXPSerialClass.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Log.h"
#include "aSerialRates.h"
#include "aError.h"
#include "aTime.h"

namespace {

// The boot loader's rate command takes the stream's rates from this one up.
const unsigned int kSlowestRateCommand = 9600;

// Time budgets on top of the line time: what the chip may take to act before it answers.
const unsigned int kCommandMs = 1000;     // ordinary commands
const unsigned int kChecksumMs = 2000;    // a block checksum after a data block
const unsigned int kEraseSectorMs = 400;  // per sector erased (a sector takes ~100 ms)
const unsigned int kCopyMs = 1500;        // programming up to 4096 bytes
const unsigned int kSyncMs = 500;         // a chip that is there answers "?" at once

// Bytes as upper-case two-digit hex separated by spaces, for the logs: "\r\n" gives "0D 0A".
std::string hex(const char* data, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(data[i]));
    if (i) s += ' ';
    s += b;
  }
  return s;
}

// Non-printing bytes become spaces; with escapes, CR and LF show as \r and \n so that line ends
// stay visible in the logs.
std::string printable(const char* data, size_t n, bool escapes) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    char c = data[i];
    if (escapes && c == '\r') {
      s += "\\r";
    } else if (escapes && c == '\n') {
      s += "\\n";
    } else {
      s += std::isprint(static_cast<unsigned char>(c)) ? c : ' ';
    }
  }
  return s;
}

// The return code at `index` of a line; -1 when there is no number there.
long codeAt(const char* line, unsigned long length, unsigned int index) {
  // Parsed in base 10. An index past the end or a non-digit gives -1, which returnCode treats as a
  // failure unless it is the accepted code.
  if (index >= length || !std::isdigit(static_cast<unsigned char>(line[index]))) return -1;
  return std::strtol(line + index, nullptr, 10);
}

// The index of "SECTOR_NOT_BLANK" in ERROR_TEXT; BlankCheck takes it as an answer rather than a
// failure.
const long kSectorNotBlank = 8;

}  // namespace

// The line time of bytes plus two, at nine bits per byte, in whole milliseconds plus one. For 14
// bytes at 9600 baud: (126000 + 18000) / 9600 + 1 = 16 ms. A baud of 0 gives 1 instead of dividing
// by zero.
unsigned long WAIT_TIME_MS(unsigned long bytes, unsigned int baud) {
  if (baud == 0) return 1;
  return (bytes * 9000 + 18000) / baud + 1;
}

// Indexed by the boot loader's return code, 0 to 19; the last entry, at MAX_ERROR, stands for any
// code outside the table.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",
    "INVALID_COMMAND",
    "SRC_ADDR_ERROR",
    "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED",
    "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",
    "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",
    "BUSY",
    "PARAM_ERROR",
    "ADDR_ERROR",
    "ADDR_NOT_MAPPED",
    "CMD_LOCKED",
    "INVALID_CODE",
    "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",
    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

NXPSerialClass::NXPSerialClass() = default;

NXPSerialClass::~NXPSerialClass() { Disconnect(); }

// Closes any open stream first. baudRate becomes the rate at the index aSerialRate_AtLeast picks,
// which may differ from baud, so later timeouts use the rate the stream runs at. On failure stream
// stays null and the stream calls return aErrConnection.
aErr NXPSerialClass::Connect(const char* port, unsigned int baud) {
  Disconnect();
  const int index = aSerialRate_AtLeast(baud);
  if (port == nullptr || index < 0) {
    Log::log(DEBUG_NXPSerial, "Unsupported line rate %u\n", baud);
    return aErrParam;
  }
  baudRate = aSerialRates[index].baud;
  Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%u)\n", port, index,
           baudRate);
  aErr err = aStream_CreateSerial(port, static_cast<uint32_t>(index), false, 0, 0, &stream);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s\n", port, aError_GetErrorText(err));
    stream = nullptr;
  }
  return err;
}

// Also run by Connect and by the destructor; it always reports aErrNone.
aErr NXPSerialClass::Disconnect() {
  if (stream != nullptr) aStream_Destroy(&stream);
  return aErrNone;
}

// A gap this long inside an answer that has started means the chip stopped sending: USB
// serial adapters deliver in bursts a few milliseconds apart, never this far apart.
unsigned int NXPSerialClass::gapMs() const { return 150 + static_cast<unsigned int>(WAIT_TIME_MS(16, baudRate)); }

// Polls without sleeping until a byte arrives or the monotonic clock reaches deadline. Stream
// errors other than aErrNotReady are returned at once.
aErr NXPSerialClass::readByte(uint8_t* byte, uint64_t deadline) {
  if (stream == nullptr) return aErrConnection;
  for (;;) {
    aErr err = aStream_Read(stream, byte, 1);
    if (err != aErrNotReady) return err;
    if (aTime_GetMonotonicMS() >= deadline) return aErrTimeout;
  }
}

// With checkEcho it consumes the echo of all but the last byte; the echo of a final '\n' is left
// for GetLine, which skips a leading '\n'. Only a read error is returned: a short echo is not an
// error here, unlike in SendCommand.
aErr NXPSerialClass::Send(const char* text, bool checkEcho) {
  if (stream == nullptr || text == nullptr) return aErrConnection;
  size_t n = std::strlen(text);
  if (Log::package_bitmask & DEBUG_NXPSerial_SR)
    Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", hex(text, n).c_str(), printable(text, n, true).c_str());
  aErr err = aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), n);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
    return err;
  }
  if (checkEcho && n > 1) {
    unsigned long matched = 0;
    err = GetEcho(text, n - 1, &matched);
  }
  return err;
}

// A positive waitMs sleeps before the echo is read. Whether the echo is read depends on the echo
// flag, not on the caller.
aErr NXPSerialClass::SendCommand(const char* command, int waitMs) {
  if (stream == nullptr || command == nullptr) return aErrConnection;
  size_t n = std::strlen(command);
  if (Log::package_bitmask & DEBUG_NXPSerial_SR)
    Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", hex(command, n).c_str(), printable(command, n, false).c_str());
  aErr err = aStream_Write(stream, reinterpret_cast<const uint8_t*>(command), n);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
    return err;
  }
  if (waitMs > 0) {
    Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
    aTime_MSSleep(static_cast<uint64_t>(waitMs));
  }
  if (echo && n > 1) {
    unsigned long matched = 0;
    err = GetEcho(command, n - 1, &matched);
    // A short echo with no read error becomes aErrIO, while a timeout keeps its own code.
    if (matched < n - 1) {
      Log::log(DEBUG_NXPSerial, "Error SendCommand() bad echo [%lu!=%zu]\n", matched, n);
      if (err == aErrNone) err = aErrIO;
    }
  }
  return err;
}

// A byte that does not match is logged and dropped without advancing, so noise before the echo is
// skipped. Reading stops once count bytes match or the deadline passes. At 115200 baud with count
// 20, the first byte may take 2 + 152 + 250 = 404 ms.
aErr NXPSerialClass::GetEcho(const char* expected, unsigned long count, unsigned long* matched) {
  unsigned long got = 0;
  aErr err = aErrNone;
  Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %lu, ...)\n", hex(expected, count).c_str(), count);
  // The echo of a long text (a whole data block) streams back at the line rate: the time
  // allowed starts again with every byte that matches (at most `count` times).
  uint64_t deadline = aTime_GetMonotonicMS() + WAIT_TIME_MS(count, baudRate) + gapMs() + 250;
  while (got < count) {
    uint8_t b = 0;
    err = readByte(&b, deadline);
    if (err != aErrNone) break;
    if (b == static_cast<uint8_t>(expected[got])) {
      ++got;
      deadline = aTime_GetMonotonicMS() + WAIT_TIME_MS(count - got, baudRate) + gapMs() + 250;
    } else {
      Log::log(DEBUG_NXPSerial_E, " %02X!=%02X", b, static_cast<uint8_t>(expected[got]));
    }
  }
  Log::log(DEBUG_NXPSerial_E, "recv Echo: %lu of %lu\n", got, count);
  if (matched) *matched = got;
  return err;
}

// Reads one answer into buffer and always NUL-terminates it: at most expectedLength bytes when
// expected is given (otherwise size - 1), stopping after "\r\n". A mismatch with expected is only
// logged, so callers compare the text themselves. The first byte has the line time of
// expectedLength plus kSyncMs to arrive.
aErr NXPSerialClass::Response(char* buffer, unsigned long size, unsigned long* received,
                              const char* expected, unsigned long expectedLength) {
  if (received) *received = 0;
  if (buffer == nullptr || size == 0) return aErrParam;
  unsigned long limit = expected ? expectedLength : size - 1;
  if (limit > size - 1) limit = size - 1;  // never past the caller's buffer
  const unsigned long budget = WAIT_TIME_MS(expectedLength, baudRate) + kSyncMs;
  Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%lu bytes, %u, %lu ms]\n", expectedLength,
           baudRate, budget);
  uint64_t deadline = aTime_GetMonotonicMS() + budget;
  unsigned long n = 0;
  aErr err = aErrNone;
  bool started = false;
  while (n < limit) {
    uint8_t b = 0;
    err = readByte(&b, deadline);
    if (err != aErrNone) break;
    // A leading CR or LF is the tail of an earlier echo left unread; Sync, for one, reads 13 of
    // the 14 echoed bytes and leaves the '\n'.
    if (!started && n == 0 && (b == '\n' || b == '\r')) {
      Log::log(DEBUG_NXPSerial_E, b == '\n' ? "Response ignoring leading \\n\n" : "Response ignoring leading \\r\n");
      continue;
    }
    // A zero byte is dropped while fewer than three bytes are stored, even after the answer has
    // started.
    if (b == 0 && n < 3) {
      Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
      continue;
    }
    if (!started) {
      started = true;
    }
    // Once the answer has begun, it ends at its terminator; a long silence ends it too.
    deadline = aTime_GetMonotonicMS() + gapMs() + WAIT_TIME_MS(limit - n, baudRate);
    if (expected && n < expectedLength && b != static_cast<uint8_t>(expected[n])) {
      Log::log(DEBUG_NXPSerial_E,
               "Error Test_Serial_Response() Expected byte %lu does not match [[%02X] %c != %c [%02X]]\n", n,
               b, std::isprint(b) ? b : ' ', std::isprint(static_cast<unsigned char>(expected[n])) ? expected[n] : ' ',
               static_cast<uint8_t>(expected[n]));
    }
    buffer[n++] = static_cast<char>(b);
    if (n >= 2 && buffer[n - 2] == '\r' && buffer[n - 1] == '\n') break;
  }
  // n never exceeds limit, which is at most size - 1, so the terminator fits.
  buffer[n] = '\0';
  if (received) *received = n;
  if (Log::package_bitmask & DEBUG_NXPSerial_SR)
    Log::log(DEBUG_NXPSerial_SR, "Response: [%s] [%s]\n", hex(buffer, n).c_str(), printable(buffer, n, true).c_str());
  // A timeout is returned even when some bytes arrived; *received still counts them.
  return err;
}

// Reads up to size - 1 bytes through "\r\n". The first byte may take the line time of size bytes
// plus waitMs, each later one gapMs plus the line time of what remains; at 115200 baud with size
// 64 the first wait is 6 ms + waitMs. A full buffer without a terminator still returns aErrNone.
aErr NXPSerialClass::GetLine(char* buffer, unsigned long size, unsigned long* received, unsigned int waitMs) {
  if (received) *received = 0;
  if (buffer == nullptr || size < 2) return aErrParam;
  uint64_t deadline = aTime_GetMonotonicMS() + WAIT_TIME_MS(size, baudRate) + waitMs;
  unsigned long n = 0;
  aErr err = aErrNone;
  bool terminated = false;
  while (n < size - 1) {
    uint8_t b = 0;
    err = readByte(&b, deadline);
    if (err != aErrNone) break;
    if (n == 0 && b == '\n') continue;  // the end of the previous line's echo
    buffer[n++] = static_cast<char>(b);
    deadline = aTime_GetMonotonicMS() + gapMs() + WAIT_TIME_MS(size - n, baudRate);
    if (n >= 2 && buffer[n - 2] == '\r' && buffer[n - 1] == '\n') {
      terminated = true;
      break;
    }
  }
  buffer[n] = '\0';
  if (received) *received = n;
  if (Log::package_bitmask & DEBUG_NXPSerial_SR)
    Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %lu %s [%s]\n", hex(buffer, n).c_str(),
             printable(buffer, n, true).c_str(), n, terminated ? "term" : "non-term", aError_GetErrorText(err));
  return err;
}

// Where the return code starts in an answer line: 0 without echo, and with echo the character just
// before the terminator, length - TERMINATION_SIZE - 1. A line no longer than TERMINATION_SIZE
// gives 0.
uint8_t NXPSerialClass::GetErrorIndex(unsigned long length) {
  if (!echo || length <= TERMINATION_SIZE) return 0;
  return static_cast<uint8_t>(length - TERMINATION_SIZE - 1);
}

// Parsed with base 0, so a "0x" prefix reads as hex. A null text, a negative code or a code beyond
// the table gives "Unknown error".
const char* NXPSerialClass::GetErrorText(const char* text) {
  if (text == nullptr) return ERROR_TEXT[MAX_ERROR];
  long code = std::strtol(text, nullptr, 0);
  if (code < 0 || code > static_cast<long>(MAX_ERROR)) return ERROR_TEXT[MAX_ERROR];
  return ERROR_TEXT[code];
}

// Sends one command line and reads its return-code line within budgetMs. A code other than 0
// is aErrParam, except the one `accepted` code, which gives aErrNone with *got set to it.
aErr NXPSerialClass::command(const char* text, unsigned int budgetMs, const char* name, bool logCode, long accepted,
                             long* got) {
  // No wait before the echo; the time the chip takes to act is the budget returnCode gives
  // GetLine.
  aErr err = SendCommand(text, 0);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", name, aError_GetErrorText(err));
    return err;
  }
  return returnCode(budgetMs, name, logCode, accepted, got);
}

// The answer line holds 63 bytes at most.
aErr NXPSerialClass::returnCode(unsigned int budgetMs, const char* name, bool logCode, long accepted, long* got) {
  char line[64];
  unsigned long n = 0;
  aErr err = GetLine(line, sizeof line, &n, budgetMs);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "No answer to command [%s] [%s]\n", name, aError_GetErrorText(err));
    return err;
  }
  unsigned int index = GetErrorIndex(n);
  const long code = codeAt(line, n, index);
  if (got) *got = code;
  // A line with no number (code -1) also fails unless -1 is the accepted code, and accepted counts
  // only when got can receive the code.
  if (code != 0 && (code != accepted || got == nullptr)) {
    if (logCode) Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", GetErrorText(line + (index < n ? index : 0)));
    return aErrParam;
  }
  return aErrNone;
}

// The opening handshake: "?" must bring "Synchronized\r\n"; that text is sent back and must bring
// "OK". The crystal value, CRYSTAL_DEFAULT × 1000 rounded (12.0 gives "12000\r\n"), then goes the
// same way. Each echo is read one byte short and its result ignored, and the next read skips the
// '\n' left behind. A wrong first answer that arrived without error is only logged.
aErr NXPSerialClass::Sync() {
  aErr err = Send("?", false);
  if (err != aErrNone) return err;
  char buf[64];
  unsigned long n = 0;
  const char* kSync = "Synchronized\r\n";
  err = Response(buf, sizeof buf, &n, kSync, 14);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
             "Synchronized", printable(buf, n, true).c_str());
    return err;
  }
  if (std::strncmp(buf, kSync, 14) != 0) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", printable(buf, n, true).c_str());
  }
  if ((err = Send(kSync, false)) != aErrNone) return err;
  Response(buf, sizeof buf, &n, kSync, 13);
  err = Response(buf, sizeof buf, &n, "OK\r\n", 4);
  bool okSeen = err == aErrNone && std::strncmp(buf, "OK", 2) == 0;
  if (!okSeen) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", printable(buf, n, true).c_str(),
             "OK\\r\\n");
    // An answer other than "OK" with no read error becomes aErrIO.
    return err != aErrNone ? err : static_cast<aErr>(aErrIO);
  }
  char crystal[16];
  std::snprintf(crystal, sizeof crystal, "%ld\r\n", std::lround(CRYSTAL_DEFAULT * 1000.0));
  if ((err = Send(crystal, false)) != aErrNone) return err;
  unsigned long len = std::strlen(crystal);
  Response(buf, sizeof buf, &n, crystal, len - 1);
  err = Response(buf, sizeof buf, &n, "OK\r\n", 4);
  if (err == aErrNone && std::strncmp(buf, "OK", 2) != 0) err = static_cast<aErr>(aErrIO);
  return err;
}

// The flag changes only after the chip acknowledges, so the command's own echo is still read under
// the old setting.
aErr NXPSerialClass::SetEcho(bool on) {
  Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
  aErr err = command(on ? "A 1\r\n" : "A 0\r\n", kCommandMs, "A", false);
  if (err == aErrNone) echo = on;
  return err;
}

// The rate must be exactly one of aSerialRates and at least kSlowestRateCommand.
aErr NXPSerialClass::SetBaudRate(unsigned int rate) {
  if (aSerialRate_Index(rate) < 0 || rate < kSlowestRateCommand) return aErrParam;
  char text[32];
  std::snprintf(text, sizeof text, "B %u 1\r\n", rate);
  return command(text, kCommandMs, "B", true);
}

// Asks the chip for the new rate at the current one, then reopens the port at the new rate. If the
// command fails, the old connection stays; if reopening fails, stream is null.
aErr NXPSerialClass::ChangeBaudRate(const char* port, unsigned int rate) {
  if (port == nullptr) return aErrParam;
  if (rate == baudRate) return aErrNone;
  aErr err = SetBaudRate(rate);
  if (err != aErrNone) return err;
  return Connect(port, rate);
}

aErr NXPSerialClass::Unlock() {
  char text[32];
  std::snprintf(text, sizeof text, "U %u\r\n", UNLOCK_CODE);
  return command(text, kCommandMs, "U", true);
}

// A reversed range is refused here without sending anything.
aErr NXPSerialClass::Prepare(unsigned int first, unsigned int last) {
  if (last < first) return aErrParam;
  char text[32];
  std::snprintf(text, sizeof text, "P %u %u\r\n", first, last);
  return command(text, kCommandMs, "P", true);
}

aErr NXPSerialClass::Erase(unsigned int first, unsigned int last) {
  if (last < first) return aErrParam;
  char text[32];
  std::snprintf(text, sizeof text, "E %u %u\r\n", first, last);
  // Each sector adds kEraseSectorMs: sectors 0 to 29 give 1000 + 30 × 400 = 13000 ms.
  return command(text, kCommandMs + (last - first + 1) * kEraseSectorMs, "E", true);
}

aErr NXPSerialClass::BlankCheck(unsigned int first, unsigned int last, bool* blank) {
  if (last < first || blank == nullptr) return aErrParam;
  char text[32];
  std::snprintf(text, sizeof text, "I %u %u\r\n", first, last);
  // The chip reads the sectors before it answers: a few milliseconds for the whole flash.
  long code = 0;
  // A "not blank" code is accepted and returned in code, so it does not turn into aErrParam.
  aErr err = command(text, kCommandMs, "I", true, kSectorNotBlank, &code);
  if (err != aErrNone) return err;
  *blank = code == 0;
  if (*blank) return aErrNone;
  // Two more lines follow: where the first non-blank word is, and what it holds.
  char lines[2][32];
  int got = 0;
  // The two lines are read only to keep the stream in step and their text is not used. A read
  // error here is returned with *blank already false.
  return answerLines(lines, 2, kCommandMs, &got);
}

namespace {

// The chip's rules for a copy: flash on a 256-byte boundary and a count among the four lengths
// lpcflash::copyLength yields.
bool copyArgumentsOk(unsigned int flash, unsigned int count) {
  return flash % 256 == 0 && (count == 256 || count == 512 || count == 1024 || count == 4096);
}

}  // namespace

aErr NXPSerialClass::CopyToFlash(unsigned int flash, unsigned int ram, unsigned int count) {
  if (!copyArgumentsOk(flash, count)) return aErrParam;
  char text[64];
  std::snprintf(text, sizeof text, "C %u %u %u\r\n", flash, ram, count);
  return command(text, kCopyMs, "C", true);
}

// *copyFailed says which command the error belongs to: false for the prepare, true for the copy.
// Bad arguments are split the same way: a reversed sector range counts against the prepare, a bad
// address or length against the copy.
aErr NXPSerialClass::PrepareAndCopy(unsigned int first, unsigned int last, unsigned int flash, unsigned int ram,
                                    unsigned int count, bool* copyFailed) {
  bool copyStep = false;
  aErr err;
  if (last < first || !copyArgumentsOk(flash, count)) {
    copyStep = last >= first;
    err = aErrParam;
  } else if (echo) {
    err = Prepare(first, last);
    if (err == aErrNone) {
      copyStep = true;
      err = CopyToFlash(flash, ram, count);
    }
  } else {
    // The prepare's answer is three bytes, so the chip takes the copy command from its
    // receive FIFO right after it: one wait for answers instead of two.
    char text[96];
    std::snprintf(text, sizeof text, "P %u %u\r\nC %u %u %u\r\n", first, last, flash, ram, count);
    err = command(text, kCommandMs, "P", true);
    // A timeout or I/O error on the prepare leaves the copy's answer unread.
    if (err == aErrNone || err == aErrParam) {
      // After a refused prepare the copy is refused too; its answer is read all the same.
      const aErr copied = returnCode(kCopyMs, "C", err == aErrNone);
      copyStep = err == aErrNone;
      if (copyStep) err = copied;
    }
  }
  if (copyFailed) *copyFailed = copyStep;
  return err;
}

aErr NXPSerialClass::ExecuteFrom(unsigned int address) {
  char text[32];
  std::snprintf(text, sizeof text, "G %u T\r\n", address);
  return command(text, kCommandMs, "G", true);
}

aErr NXPSerialClass::Write(unsigned int address, unsigned int count, const unsigned char* data) {
  // count must be a nonzero multiple of 4.
  if (count == 0 || count % 4 != 0 || data == nullptr) return aErrParam;
  char text[64];
  std::snprintf(text, sizeof text, "W %u %u\r\n", address, count);
  aErr err = SendCommand(text, 0);
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n", "W", aError_GetErrorText(err));
    return err;
  }
  char line[80];
  unsigned long n = 0;
  err = GetLine(line, sizeof line, &n, kCommandMs);
  if (err != aErrNone) return err;
  unsigned int index = GetErrorIndex(n);
  // The "W" command's own return code must be 0 before any data goes out.
  if (codeAt(line, n, index) != 0) {
    Log::log(DEBUG_NXPSerial, "Write() Error response ==>[%s]\n", GetErrorText(line + (index < n ? index : 0)));
    return aErrParam;
  }
  // Each block of up to 20 lines goes out with its checksum line in one write, so the line
  // carries it without gaps between lines; the chip answers once, after the checksum.
  unsigned int retries = MAX_READ_RETRY, confirmed = 0;
  std::string block;
  // Each pass rebuilds the block from the last confirmed byte, so after RESEND the same bytes go
  // again.
  while (confirmed < count && err == aErrNone) {
    block.clear();
    unsigned int position = confirmed;
    for (unsigned int lines = 0; lines < LINES_PER_CHECKSUM && position < count; ++lines) {
      char encoded[uucodec::kMaxLineLength + 1];
      position += uucodec::encodeLine(encoded, data + position, count - position);
      block += encoded;
      block += "\r\n";
    }
    // The checksum covers the raw bytes of this block, not the encoded text, and is sent in
    // decimal.
    uint32_t checksum = uucodec::checksum(data + confirmed, position - confirmed);
    Log::log(DEBUG_NXPSerial_E, "Write() Checksum: %08X (%u)\n", checksum, checksum);
    std::snprintf(text, sizeof text, "%u\r\n", checksum);
    block += text;
    // With echo on, Send consumes the block's echo except its final '\n'.
    if ((err = Send(block.c_str(), echo)) != aErrNone) break;
    // Without the echo to pace it, the host's write returns before the line has carried the
    // block: the answer's budget starts after that.
    const unsigned int carry = echo ? 0 : 2 * static_cast<unsigned int>(WAIT_TIME_MS(block.size(), baudRate));
    uint64_t t0 = aTime_GetMonotonicMS();
    // For a 1300-byte block at 115200 baud without echo, carry is 2 × 102 = 204 ms, giving 2204 ms
    // in all.
    err = GetLine(line, sizeof line, &n, kChecksumMs + carry);
    Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %llu ms\n",
             static_cast<unsigned long long>(aTime_GetMonotonicMS() - t0 + 1));
    if (err != aErrNone) break;
    if (std::strcmp(line, "OK\r\n") == 0) {
      confirmed = position;
      Log::log(DEBUG_NXPSerial_E, "Write() valid transfer of %u of %u (%.0f%%) bytes\n", position, count,
               100.0 * position / count);
    } else if (std::strcmp(line, "RESEND\r\n") == 0) {
      // The whole block goes again, from the last confirmed byte.
      if (--retries == 0) {
        Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
        err = aErrTimeout;
      }
    } else {
      Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", printable(line, n, true).c_str());
      err = aErrIO;
    }
  }
  return err;
}

// The chip sends the uuencoded lines; the host checks each block's checksum and answers OK or
// RESEND.
aErr NXPSerialClass::Read(unsigned int address, unsigned int count, unsigned char* data) {
  if (count == 0 || count % 4 != 0 || data == nullptr) return aErrParam;
  char text[64];
  std::snprintf(text, sizeof text, "R %u %u\r\n", address, count);
  aErr err = command(text, kCommandMs, "R", true);
  if (err != aErrNone) return err;
  unsigned int retries = MAX_READ_RETRY, confirmed = 0, position = 0, lines = 0;
  while (position < count && err == aErrNone) {
    char line[128];
    unsigned long n = 0;
    if ((err = GetLine(line, sizeof line, &n, kCommandMs)) != aErrNone) break;
    position += uucodec::decodeLine(data + position, count - position, line);
    ++lines;
    // A checksum line follows every LINES_PER_CHECKSUM data lines and the last line of the
    // transfer.
    if (lines < LINES_PER_CHECKSUM && position < count) continue;
    if ((err = GetLine(line, sizeof line, &n, kCommandMs)) != aErrNone) break;
    uint32_t theirs = static_cast<uint32_t>(std::strtoul(line, nullptr, 0));
    if (theirs == uucodec::checksum(data + confirmed, position - confirmed)) {
      if ((err = Send("OK\r\n", false)) != aErrNone) break;
      if (echo) {
        char echoed[8];
        // Mid-transfer only "OK\r" of the echo is read, and the next GetLine skips the '\n'. After
        // the last block all four bytes are read, so nothing is left behind.
        Response(echoed, sizeof echoed, &n, "OK\r\n", position < count ? 3 : 4);
      }
      confirmed = position;
      Log::log(DEBUG_NXPSerial_E, "valid receipt of %u of %u (%.0f%%) bytes\n", position, count,
               100.0 * position / count);
    } else if (--retries > 0) {
      if ((err = Send("RESEND\r\n", echo)) != aErrNone) break;
      // Rewinds to the last confirmed byte; the block that follows is decoded over the same place.
      position = confirmed;
    } else {
      Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
      err = aErrTimeout;
    }
    lines = 0;
  }
  return err;
}

// Reads up to `count` number lines after a command's return-code line.
aErr NXPSerialClass::answerLines(char lines[][32], int count, unsigned int budgetMs, int* got) {
  *got = 0;
  // Stops at the first line that fails. *got counts the lines read, each up to 31 bytes and
  // NUL-terminated.
  for (int i = 0; i < count; ++i) {
    unsigned long n = 0;
    lines[i][0] = '\0';
    aErr err = GetLine(lines[i], 32, &n, budgetMs);
    if (err != aErrNone) return err;
    ++*got;
  }
  return aErrNone;
}

// A nonzero return code still reads the number line. Once the command was sent and answered the
// method returns aErrNone, with 0 when no line came.
aErr NXPSerialClass::GetPartNumber(long* part) {
  aErr err = command("J\r\n", kCommandMs, "J", false);
  if (err != aErrNone && err != aErrParam) return err;
  char lines[1][32];
  int got = 0;
  answerLines(lines, 1, kCommandMs, &got);
  long value = got == 1 ? std::strtol(lines[0], nullptr, 0) : 0;
  Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", static_cast<long long>(value));
  if (part) *part = value;
  return aErrNone;
}

// Like GetPartNumber: the first line is taken as major, the second as minor, and a missing line
// gives 0.
aErr NXPSerialClass::GetBootLoaderVersion(unsigned char* major, unsigned char* minor) {
  aErr err = command("K\r\n", kCommandMs, "K", false);
  if (err != aErrNone && err != aErrParam) return err;
  char lines[2][32];
  int got = 0;
  answerLines(lines, 2, kCommandMs, &got);
  unsigned char ma = got > 0 ? static_cast<unsigned char>(std::strtol(lines[0], nullptr, 0)) : 0;
  unsigned char mi = got > 1 ? static_cast<unsigned char>(std::strtol(lines[1], nullptr, 0)) : 0;
  Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", ma, mi);
  if (major) *major = ma;
  if (minor) *minor = mi;
  return aErrNone;
}

// deviceID is cleared first and filled only when all four lines parse as whole numbers (base 0,
// ending at '\r' or the end), so any failure leaves it zero and returns aErrIO.
aErr NXPSerialClass::GetDeviceID() {
  for (uint32_t& w : deviceID) w = 0;
  aErr err = command("N\r\n", kCommandMs, "N", true);
  if (err != aErrNone) return aErrIO;
  char lines[4][32];
  int got = 0;
  answerLines(lines, 4, kCommandMs, &got);
  if (got != 4) return aErrIO;
  uint32_t words[4];
  for (int i = 0; i < 4; ++i) {
    char* end = nullptr;
    unsigned long v = std::strtoul(lines[i], &end, 0);
    if (end == lines[i] || (*end != '\r' && *end != '\0')) return aErrIO;
    words[i] = static_cast<uint32_t>(v);
  }
  for (int i = 0; i < 4; ++i) deviceID[i] = words[i];
  return aErrNone;
}
