#pragma once
// The line rates a serial stream runs at, in the order of their speed index (the speedIndex
// of aStream_CreateSerial): 2400 to 230400 baud, with their termios speeds. Header-only and
// free of the rest of the library, so the module simulator, which links none of it, reads
// the same table.

#include <termios.h>

#include <cstddef>
#include <cstdint>

struct aSerialRate {
  uint32_t baud;
  speed_t speed;
};

inline constexpr aSerialRate aSerialRates[] = {
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400},
};
inline constexpr size_t aSerialRateCount = sizeof aSerialRates / sizeof aSerialRates[0];

// The speed index of baud; -1 when it is not one of the rates.
inline int aSerialRate_Index(uint32_t baud) {
  for (size_t i = 0; i < aSerialRateCount; ++i)
    if (aSerialRates[i].baud == baud) return static_cast<int>(i);
  return -1;
}

// The speed index of the slowest rate at or above baud; -1 when baud is above the fastest.
inline int aSerialRate_AtLeast(uint32_t baud) {
  for (size_t i = 0; i < aSerialRateCount; ++i)
    if (aSerialRates[i].baud >= baud) return static_cast<int>(i);
  return -1;
}
