#pragma once
// The LPC17xx flash as its ISP boot loader sees it: 16 sectors of 4 KiB, then 14 of 32 KiB
// (512 KiB in all), and the lengths a copy from RAM to flash may have.

#include <cstdint>

namespace lpcflash {

struct Sector {
  uint32_t start;
  uint32_t size;
  uint32_t number;
};

// The sectors in address order, ended by an entry with start 0xFFFFFFFF and number 30.
extern const Sector kSectors[31];

// The sector holding address; 30 (past the last sector) for an address beyond the flash.
unsigned int sectorFromAddress(unsigned int address);
// The shortest copy length (256, 512, 1024 or 4096) that holds n bytes; n itself when it is
// larger than 4096.
unsigned int copyLength(unsigned int n);

}  // namespace lpcflash
