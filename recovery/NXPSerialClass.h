#pragma once
// Host side of the LPC17xx ROM boot loader's serial in-system programming protocol: a text
// protocol of "\r\n"-ended command lines answered by a return-code line, data moved in
// UU-encoded lines with a decimal checksum after every 20 lines.
//
// One object drives one serial port from the calling thread. Every wait is bounded: each
// command has a time budget fit for what the chip does (seconds for erasing many sectors),
// and an answer ends only on its "\r\n", on its length limit, on a gap in a reply that had
// started, or when its budget runs out. Results are aErr codes: a return code other than 0
// from the chip is aErrParam, a missing or malformed answer aErrTimeout or aErrIO.
//
// The UU codec of the data lines is in UUCodec.h, the flash's sector map in LpcFlashMap.h.

#include <cstdint>

#include "LpcFlashMap.h"
#include "UUCodec.h"
#include "aErr.h"
#include "aStream.h"

// Milliseconds the line takes for `bytes` plus two more at 9 bit times a byte, plus 1 ms;
// 1 when baud is 0.
unsigned long WAIT_TIME_MS(unsigned long bytes, unsigned int baud);

class NXPSerialClass {
 public:
  static const unsigned int MAX_BYTES_PER_LINE = uucodec::kMaxBytesPerLine;
  static const unsigned int LINES_PER_CHECKSUM = 20;
  static const unsigned int MAX_READ_RETRY = 3;
  static const unsigned int WRITE_ADDRESS = 0x10001000;
  static constexpr float CRYSTAL_DEFAULT = 14.7456f;  // MHz
  static const unsigned int MAX_ERROR = 20;
  static const char* const ERROR_TEXT[MAX_ERROR + 1];
  static const unsigned int TERMINATION_SIZE = 2;
  // The boot loader's unlock code for flash write and erase commands.
  static const unsigned int UNLOCK_CODE = 23130;

  NXPSerialClass();
  ~NXPSerialClass();
  NXPSerialClass(const NXPSerialClass&) = delete;
  NXPSerialClass& operator=(const NXPSerialClass&) = delete;

  // Opens the port at the first rate of 2400, 4800, 9600, 19200, 38400, 57600, 115200,
  // 230400 that is at least `baud`; a rate above 230400 is aErrParam. Closes an open port.
  aErr Connect(const char* port, unsigned int baud);
  aErr Disconnect();

  // Writes the text; with checkEcho reads back the echo of all but its last character.
  aErr Send(const char* text, bool checkEcho);
  // Writes a command line, sleeps waitMs when positive, and with echo on reads back its echo.
  aErr SendCommand(const char* command, int waitMs);
  // Reads until `count` bytes matched `expected` in order (others are dropped), within the
  // time those bytes take on the line plus a margin.
  aErr GetEcho(const char* expected, unsigned long count, unsigned long* matched);
  // Reads an answer of at most expectedLength bytes (when `expected` is given) or size - 1,
  // ended by "\r\n". The bytes stored never exceed size - 1; the buffer is NUL-terminated.
  aErr Response(char* buffer, unsigned long size, unsigned long* received, const char* expected,
                unsigned long expectedLength);
  // Reads one "\r\n"-ended line (terminator kept, NUL added) within waitMs after the line
  // time; aErrTimeout when it did not end in time.
  aErr GetLine(char* buffer, unsigned long size, unsigned long* received, unsigned int waitMs);
  uint8_t GetErrorIndex(unsigned long length);
  static const char* GetErrorText(const char* text);

  // Synchronises with the boot loader ("?", "Synchronized", the crystal frequency).
  aErr Sync();
  aErr SetEcho(bool on);
  // Asks the chip to change its line rate (one stop bit). The host side keeps its rate:
  // the caller reconnects, or uses ChangeBaudRate, which does both.
  aErr SetBaudRate(unsigned int rate);
  aErr ChangeBaudRate(const char* port, unsigned int rate);
  aErr Unlock();
  aErr Prepare(unsigned int first, unsigned int last);
  aErr Erase(unsigned int first, unsigned int last);
  // Asks whether the sectors first..last are all blank (erased). *blank tells the answer when
  // the chip gave one (return code 0 or SECTOR_NOT_BLANK); other codes are aErrParam.
  aErr BlankCheck(unsigned int first, unsigned int last, bool* blank);
  // Moves count bytes (a non-zero multiple of 4) into chip RAM at address.
  aErr Write(unsigned int address, unsigned int count, const unsigned char* data);
  // Moves count bytes (a non-zero multiple of 4) from chip memory into data.
  aErr Read(unsigned int address, unsigned int count, unsigned char* data);
  // flash a multiple of 256; count one of 256, 512, 1024, 4096.
  aErr CopyToFlash(unsigned int flash, unsigned int ram, unsigned int count);
  // Prepare(first, last), then CopyToFlash(flash, ram, count). With the echo off both
  // commands go out in one write. *copyFailed tells, on failure, that the prepare passed.
  aErr PrepareAndCopy(unsigned int first, unsigned int last, unsigned int flash, unsigned int ram, unsigned int count,
                      bool* copyFailed);
  // Starts the code at address in Thumb mode; succeeds when the chip accepted the command.
  aErr ExecuteFrom(unsigned int address);
  aErr GetPartNumber(long* part);
  aErr GetBootLoaderVersion(unsigned char* major, unsigned char* minor);
  // Reads the chip's 128-bit serial number into deviceID; aErrIO unless the chip answered
  // with return code 0 and four numbers.
  aErr GetDeviceID();

  // The codec and the sector map under the names this class's callers know.
  static uint32_t sum(const unsigned char* data, unsigned int count) { return uucodec::checksum(data, count); }
  static char uuchar(unsigned int v) { return uucodec::digit(v); }
  static unsigned int uuencode(char* out, const unsigned char* data, unsigned int count) {
    return uucodec::encodeLine(out, data, count);
  }
  static unsigned int uudecode(unsigned char* out, unsigned int room, const char* line) {
    return uucodec::decodeLine(out, room, line);
  }
  static unsigned int CopyLength(unsigned int n) { return lpcflash::copyLength(n); }
  static unsigned int SectorFromAddress(unsigned int address) { return lpcflash::sectorFromAddress(address); }

  aStream* stream = nullptr;
  bool echo = true;
  uint32_t baudRate = 0;
  uint32_t deviceID[4] = {0, 0, 0, 0};

 private:
  aErr readByte(uint8_t* byte, uint64_t deadline);
  aErr command(const char* text, unsigned int budgetMs, const char* name, bool logCode, long accepted = 0,
               long* got = nullptr);
  aErr returnCode(unsigned int budgetMs, const char* name, bool logCode, long accepted = 0, long* got = nullptr);
  aErr answerLines(char lines[][32], int count, unsigned int budgetMs, int* got);
  unsigned int gapMs() const;
};
