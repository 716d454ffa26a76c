#pragma once
// I2CClass: an I2C bus of a module. Transfers of at most 23 bytes go to a device by its
// 8-bit bus address (read/write bit in bit 0, set by read itself). A failed transfer
// reports the module's status code.

#include <cstdint>

#include "EntityClass.h"

namespace Vantorel {
namespace Quarkwire {

class I2CClass : public EntityClass {
 public:
  I2CClass() = default;
  ~I2CClass() override = default;
  aErr init(Module* module, uint8_t index);

  // Bus speed code 0..3 used by later transfers (aErrParam above 3); no traffic.
  aErr setSpeed(uint8_t speed);
  aErr getSpeed(uint8_t* speed) const;
  // Reads `length` bytes into buffer. aErrPacket when the reply is malformed or carries
  // fewer bytes than it claims; at most `length` bytes are ever written.
  aErr read(uint8_t address, uint8_t length, uint8_t* buffer);
  aErr write(uint8_t address, uint8_t length, const uint8_t* data);
  aErr setPullup(bool enable);

 private:
  // A reply's data bytes.
  struct Reply {
    uint8_t length = 0;
    uint8_t data[aPACKET_MAX_DATA];
  };
  aErr transfer(const uint8_t* request, uint8_t length, const uint8_t* match, uint8_t matchLength,
                Reply* reply);
  uint8_t m_speed = 0;
};

}  // namespace Quarkwire
}  // namespace Vantorel
