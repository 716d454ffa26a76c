#pragma once
// Random code for an LPC17xx whose vector table passes the boot loader's check: word 7
// (little-endian) makes words 0 to 7 sum to zero, so the chip runs it after "go".
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace qwtest {

inline std::vector<unsigned char> lpcBootableImage(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> b(size);
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  uint32_t sum = 0;
  for (int w = 0; w < 7; ++w)
    sum += uint32_t(b[4 * w]) | uint32_t(b[4 * w + 1]) << 8 | uint32_t(b[4 * w + 2]) << 16 |
           uint32_t(b[4 * w + 3]) << 24;
  const uint32_t check = 0u - sum;
  for (int i = 0; i < 4; ++i) b[28 + i] = static_cast<unsigned char>(check >> (8 * i));
  return b;
}

}  // namespace qwtest
