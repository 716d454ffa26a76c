#pragma once
// Writes a whole image into an LPC17xx's flash through its ISP boot loader, on a connected
// NXPSerialClass: checks every piece first (nothing is erased for an image that cannot be
// written whole), switches the echo off, unlocks, erases every sector that is not blank
// (sector 0 always: the image starts there, and while the boot loader runs the first bytes
// of sector 0 read as its own vectors, so its blank check always fails), then moves the
// pieces through the chip's RAM, up to four copies of at most 4096 bytes per RAM write, pads
// every copy with 0xFF to its copy length (so no stale RAM reaches flash) and prepares every
// sector a copy touches. Flash ends holding the image and nothing else. The caller then
// restores the echo and starts the code. Each step's failure is reported, none is ignored.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "NXPSerialClass.h"
#include "aErr.h"

struct LpcPiece {
  uint32_t address = 0;             // flash address of the first byte; a multiple of 256
  std::vector<unsigned char> code;  // at least 1 byte
};

// Threads: one thread at a time per object.
class LpcProgrammer {
 public:
  // erase covers the blank checks that choose the sectors to erase.
  enum class Step { check, unlock, prepare, erase, echoOff, write, preparePiece, copy, done };

  struct Result {
    aErr err = aErrNone;
    Step step = Step::done;
    std::string why;  // for Step::check: what is wrong with the image
  };

  // Called before a piece's first copy (done 0) and after each copy: the piece's index, its
  // bytes written so far and its size.
  using Progress = std::function<void(size_t piece, size_t done, size_t size)>;

  // Refuses pieces that are misaligned, empty, reach past the flash, overlap one another
  // once padded, or an image whose code at address 0 fails the boot loader's vector-table
  // checksum (words 0 to 7, little-endian, summing to zero): such an image was deciphered
  // with the wrong key or is not code for this chip.
  static bool Check(const std::vector<LpcPiece>& pieces, std::string* why);

  static Result Program(NXPSerialClass& isp, const std::vector<LpcPiece>& pieces, const Progress& progress = {});

  static const uint32_t kFlashSize = 0x80000;
  static const unsigned int kLastSector = 29;
  // Copies moved into RAM by one write: 16 KiB from NXPSerialClass::WRITE_ADDRESS stays clear
  // of the boot loader's stack at the top of RAM.
  static const unsigned int kCopiesPerWrite = 4;
};
