#pragma once
// The 128-bit unique identifier of one chip, as four 32-bit words numbered 0 to 3.

#include <cstdint>

struct Fingerprint {
  uint32_t id[4] = {0, 0, 0, 0};
};
