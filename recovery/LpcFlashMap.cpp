/*
 * Holds the sector table of a 512 KiB LPC17xx flash and two lookups the programmer relies on:
 * which sector holds an address, and the length a RAM-to-flash copy must have.
 */
#include "LpcFlashMap.h"

#include <initializer_list>

#include "Log.h"

namespace lpcflash {

const Sector kSectors[31] = {
    {0x00000, 0x1000, 0},   {0x01000, 0x1000, 1},   {0x02000, 0x1000, 2},
    {0x03000, 0x1000, 3},   {0x04000, 0x1000, 4},   {0x05000, 0x1000, 5},
    {0x06000, 0x1000, 6},   {0x07000, 0x1000, 7},   {0x08000, 0x1000, 8},
    {0x09000, 0x1000, 9},   {0x0A000, 0x1000, 10},  {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12},  {0x0D000, 0x1000, 13},  {0x0E000, 0x1000, 14},
    {0x0F000, 0x1000, 15},  {0x10000, 0x8000, 16},  {0x18000, 0x8000, 17},
    {0x20000, 0x8000, 18},  {0x28000, 0x8000, 19},  {0x30000, 0x8000, 20},
    {0x38000, 0x8000, 21},  {0x40000, 0x8000, 22},  {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24},  {0x58000, 0x8000, 25},  {0x60000, 0x8000, 26},
    {0x68000, 0x8000, 27},  {0x70000, 0x8000, 28},  {0x78000, 0x8000, 29},
    {0xFFFFFFFF, 0, 30},
};

// A linear scan; comparing address - start against size cannot overflow. 0x12345 lies in
// 0x10000..0x17FFF, sector 16, while 0x80000 reaches the sentinel and gives 30.
unsigned int sectorFromAddress(unsigned int address) {
  for (const Sector& s : kSectors) {
    if (s.start == 0xFFFFFFFF) return s.number;
    if (address >= s.start && address - s.start < s.size) return s.number;
  }
  return 30;
}

// 300 gives 512; 5000 is logged and returned unchanged.
unsigned int copyLength(unsigned int n) {
  for (unsigned int c : {256u, 512u, 1024u, 4096u})
    if (n <= c) return c;
  Log::log(DEBUG_NXPSerial, "Copy length is too large. %u > 4096.\n", n);
  return n;
}

}  // namespace lpcflash
