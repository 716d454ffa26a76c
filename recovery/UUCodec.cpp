/*
 * Converts bytes to and from UU-coded text lines and sums bytes for the block checksum line.
 * encodeLine and decodeLine share the same character mapping, which digit gives one way and
 * decodeLine's value lambda the other.
 */
#include "UUCodec.h"

#include "Log.h"

namespace uucodec {

char digit(unsigned int v) {
  v &= 0x3F;
  // A zero value is sent as '`', never as a space; 45 becomes 'M' (45 + 32).
  return v == 0 ? '`' : static_cast<char>(v + 32);
}

unsigned int encodeLine(char* out, const unsigned char* data, unsigned int count) {
  if (count > kMaxBytesPerLine) count = kMaxBytesPerLine;
  char* p = out;
  *p++ = digit(count);
  for (unsigned int i = 0; i < count; i += 3) {
    unsigned char a = data[i];
    unsigned char b = i + 1 < count ? data[i + 1] : 0;
    unsigned char c = i + 2 < count ? data[i + 2] : 0;
    *p++ = digit(a >> 2);
    *p++ = digit(((a & 3) << 4) | (b >> 4));
    *p++ = digit(((b & 0xF) << 2) | (c >> 6));
    *p++ = digit(c & 0x3F);
  }
  *p = '\0';
  return count;
}

unsigned int decodeLine(unsigned char* out, unsigned int room, const char* line) {
  if (line == nullptr || line[0] == '\0') return 0;
  // Subtracting 32 and masking to 6 bits reads '`' (96) as 0 as well as a space, so both spellings
  // of zero decode alike.
  auto value = [](char c) { return static_cast<unsigned int>((static_cast<unsigned char>(c) - 32) & 0x3F); };
  unsigned int count = value(line[0]);
  if (count > room) return 0;
  unsigned int stored = 0;
  const char* p = line + 1;
  while (stored < count) {
    // Each test stops at the first NUL, so the line is never read past its terminator.
    if (p[0] == '\0' || p[1] == '\0' || p[2] == '\0' || p[3] == '\0' || p[0] == '\r' || p[1] == '\r' ||
        p[2] == '\r' || p[3] == '\r') {
      Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
      break;
    }
    unsigned int v = value(p[0]) << 18 | value(p[1]) << 12 | value(p[2]) << 6 | value(p[3]);
    // The last group writes only the bytes still owed: a count of 4 takes 3 bytes from the first
    // group and 1 from the second.
    for (int k = 2; k >= 0 && stored < count; --k) out[stored++] = static_cast<unsigned char>(v >> (8 * k));
    p += 4;
  }
  return stored;
}

uint32_t checksum(const unsigned char* data, unsigned int count) {
  uint32_t s = 0;
  // The sum wraps modulo 2^32.
  for (unsigned int i = 0; i < count; ++i) s += data[i];
  return s;
}

}  // namespace uucodec
