#pragma once
// UU coding of the serial ISP protocol's data lines: a length character, then four
// characters for every three bytes (the last group padded with zero bytes), each character
// 32 plus a 6-bit value and '`' for 0. A block of lines is followed by the decimal sum of its
// bytes.

#include <cstdint>

namespace uucodec {

// The most bytes one line carries.
constexpr unsigned int kMaxBytesPerLine = 45;
// Characters of the longest line, without its "\r\n" and NUL.
constexpr unsigned int kMaxLineLength = 1 + kMaxBytesPerLine / 3 * 4;

// The character for the low 6 bits of v.
char digit(unsigned int v);
// Encodes up to 45 bytes as one NUL-terminated line (out needs kMaxLineLength + 1 bytes);
// returns the bytes consumed.
unsigned int encodeLine(char* out, const unsigned char* data, unsigned int count);
// Decodes one line into out; returns its byte count, 0 when it exceeds room. A line cut short
// (NUL or "\r" inside a group) yields the bytes of its whole groups.
unsigned int decodeLine(unsigned char* out, unsigned int room, const char* line);
// The sum of count bytes, as the block checksum line carries it.
uint32_t checksum(const unsigned char* data, unsigned int count);

}  // namespace uucodec
