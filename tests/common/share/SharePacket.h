#pragma once
// A packet made in place, for tests of the sharing server's parts.

#include <cstring>
#include <vector>

#include "aPacket.h"

inline aPacket sharePacket(uint8_t address, const std::vector<uint8_t>& data) {
  aPacket p{};
  p.marker = aPACKET_MARKER;
  p.address = address;
  p.length = static_cast<uint8_t>(data.size());
  p.count = static_cast<uint8_t>(p.length + 2);
  if (!data.empty()) memcpy(p.data, data.data(), data.size());
  return p;
}
