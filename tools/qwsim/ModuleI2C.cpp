// The I2C command: the bus pull-up, and reads and writes of the memory devices on bus 0.
#include "Module.h"

#include "ModuleProtocol.h"

namespace qwsim {

using namespace proto;

// The request carries the bus, an address byte whose low bit marks a read, and a length.
void Module::handleI2C(const Packet& p, Replies& out) {
  const uint8_t a = cfg_.address;
  const uint8_t* d = p.data.data();
  if (tooShort(p, 4)) return;
  const uint8_t bus = d[1], addr = d[2];
  auto status = [&](uint8_t e) { return uint8_t(e ? (0x80 | e) : 0); };
  // A 4-byte packet to address 1 sets the pull-up. Only bus 0 has one, and other buses answer 0x80
  // | eIndexRange.
  if (p.length == 4 && addr == 1) {
    uint8_t st = bus == 0 ? 0 : status(eIndexRange);
    if (bus == 0) pullup_ = d[3] != 0;
    out.push_back(Packet::make(a, {cmdI2C, bus, 1, d[3], st}));
    return;
  }
  if (tooShort(p, 5)) return;
  const uint8_t dev = addr & 0xFE;
  const bool isRead = addr & 1;
  const uint8_t len = d[3];
  I2CDevice* found = nullptr;
  size_t fi = 0;
  // The last device with a matching address wins. A module behind also counts as present, but
  // reads from it give zeros and writes store nothing.
  for (size_t i = 0; i < i2c_.size(); ++i)
    if (i2c_[i].address == dev) found = &i2c_[i], fi = i;
  bool moduleThere = false;
  for (const auto& b : behind_) moduleThere = moduleThere || b->address() == dev;
  uint8_t st = 0;
  // Checks run in this order: bus, presence, then a length of at most 23.
  if (bus != 0) st = status(eIndexRange);
  else if (!found && !moduleThere) st = status(eNotFound);
  else if (len > 23) st = status(eSize);
  if (isRead) {
    Packet r = Packet::make(a, {cmdI2C, bus, addr, 0, st});
    if (st == 0) {
      r.data[3] = len;
      for (uint8_t i = 0; i < len; ++i) {
        uint8_t v = 0;
        if (found) {
          // Reads continue from the register pointer and wrap at the memory size. With 256 bytes
          // and the pointer at 255, a 2-byte read returns cells 255 and 0.
          v = found->memory[i2cPointer_[fi]];
          i2cPointer_[fi] = uint8_t((i2cPointer_[fi] + 1) % found->memory.size());
        }
        r.push(v);
      }
    }
    out.push_back(r);
    return;
  }
  // The data after the five header bytes must be exactly `len` long.
  if (st == 0 && size_t(p.length - 5) != len) st = status(eSize);
  if (st == 0 && found && len > 0) {
    // A memory device: the first byte sets the register pointer, the rest are stored.
    i2cPointer_[fi] = uint8_t(d[5] % found->memory.size());
    for (uint8_t i = 1; i < len; ++i) {
      found->memory[i2cPointer_[fi]] = d[5 + i];
      i2cPointer_[fi] = uint8_t((i2cPointer_[fi] + 1) % found->memory.size());
    }
  }
  out.push_back(Packet::make(a, {cmdI2C, bus, addr, 0, st}));
}

}  // namespace qwsim
