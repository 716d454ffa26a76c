#pragma once
// What the module's files share of the module protocol: command codes, upgrade operations,
// error codes, limits, and the helpers that build option values and replies. Internal to the
// module (Module*.cpp).

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "Config.h"
#include "Wire.h"

namespace qwsim {
namespace proto {

// Module commands.
constexpr uint8_t cmdHEARTBEAT = 0, cmdSYSTEM = 3, cmdSLOT = 4, cmdI2C = 8, cmdDEBUG = 23, cmdINFO = 73,
                  cmdSTORE = 92, cmdSTREAM = 93, cmdFACTORY = 94, cmdUPGRADE = 95;

// Commands that are not typed (UEI) requests: the named ones and others the simulator
// does not play.
inline bool isCommandPacket(uint8_t c) {
  switch (c) {
    case cmdHEARTBEAT: case cmdSLOT: case cmdI2C: case cmdDEBUG: case cmdINFO: case cmdFACTORY: case cmdUPGRADE:
    case 1: case 2: case 9: case 24: case 173: case 175:
      return true;
    default:
      return false;
  }
}

// Upgrade operations.
constexpr uint8_t opINIT = 0, opDATA = 1, opLOAD = 2, opPREPARE = 3, opSUM = 4, opWRITE = 5,
                  opREBOOT = 6, opSTATUS = 7, optDATA_UEI = 10;

enum : uint8_t {
  eNone = 0, eMemory = 1, eParam = 2, eNotFound = 3, eBusy = 5, eMode = 7, eNotReady = 11,
  ePermission = 12, eRange = 13, eSize = 14, eOverrun = 15, eIndexRange = 26,
  eShortCommand = 27, eInvalidEntity = 28, eInvalidOption = 29, ePacket = 24
};

// The longest byte array a numbered run of sets may carry, and the largest factory block.
constexpr size_t kMaxRun = 64 * 1024;
constexpr size_t kMaxFactory = 4096;

inline OptionValue opt(uint8_t type, bool writable, uint32_t v = 0) {
  OptionValue o;
  o.type = type;
  o.writable = writable;
  o.readable = type != 0;
  o.values = {v};
  return o;
}

inline uint32_t widthMask(uint8_t type) { return type == 1 ? 0xFFu : type == 2 ? 0xFFFFu : 0xFFFFFFFFu; }

inline void pushValue(Packet& p, uint8_t type, uint32_t v) {
  if (type == 1) p.push(uint8_t(v));
  else if (type == 2) p.push16(uint16_t(v));
  else if (type == 4) p.push32(v);
}

inline uint32_t be32(const uint8_t* d) {
  return uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
}

inline uint64_t nowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

}  // namespace proto
}  // namespace qwsim
