/*
 * Drives a module's I2C bus through raw request/reply exchanges on the module's Link. Each request
 * packet starts with cmdI2C and the entity index, followed by the address, the count and the
 * stored speed code. The reply is matched on its leading bytes and judged by the status byte at
 * data[4].
 */
#include "I2CClass.h"

#include <cstring>

#include "Link_internal.h"
#include "Module.h"

namespace Vantorel {
namespace Quarkwire {

namespace {
// Largest transfer in either direction; 5 header bytes plus 23 data bytes make a 28-byte request.
constexpr uint8_t kMaxTransfer = 23;
constexpr uint8_t kPullupAddress = 1;

// The module's status byte (data[4]): bit 7 marks an error whose code is in the low bits.
aErr sStatus(uint8_t length, const uint8_t* data) {
  // A reply of 4 bytes or fewer has no status byte and counts as malformed.
  if (length <= 4) return aErrPacket;
  return (data[4] & 0x80) ? aErr(data[4] & 0x7F) : aErr(aErrNone);
}
}  // namespace

aErr I2CClass::init(Module* module, uint8_t index) {
  return EntityClass::init(module, cmdI2C, index);
}

aErr I2CClass::setSpeed(uint8_t speed) {
  if (speed > 3) return aErrParam;
  m_speed = speed;
  return aErrNone;
}

aErr I2CClass::getSpeed(uint8_t* speed) const {
  if (!speed) return aErrParam;
  *speed = m_speed;
  return aErrNone;
}

// Waits kReplyWaitMS for the first reply whose leading matchLength bytes equal `match`.
aErr I2CClass::transfer(const uint8_t* request, uint8_t length, const uint8_t* match,
                        uint8_t matchLength, Reply* reply) {
  Module* module = getModule();
  Link* link = module ? module->getLink() : nullptr;
  if (!link) return aErrResource;
  return link->request(module->getModuleAddress(), request, length, match, matchLength,
                       kReplyWaitMS, reply->data, &reply->length);
}

aErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* buffer) {
  if (length > kMaxTransfer) return aErrSize;
  if (!buffer && length) return aErrParam;
  // Read requests set bit 0 of the address; the reply is matched on its first three bytes
  // (command, index, address).
  const uint8_t request[] = {cmdI2C, getIndex(), static_cast<uint8_t>(address | 1), length,
                             m_speed};
  Reply reply;
  aErr err = transfer(request, 5, request, 3, &reply);
  if (err != aErrNone) return err;
  err = sStatus(reply.length, reply.data);
  if (err == aErrNone) {
    // The count is the module's claim: never copy more than the reply holds or the caller
    // asked for.
    const size_t claimed = reply.data[3];
    // This cannot underflow, because sStatus has already rejected replies of 4 bytes or fewer.
    const size_t present = static_cast<size_t>(reply.length - 5);
    // For example, if the module claims 10 bytes, 8 were asked for and 6 are present, then 6 bytes
    // are copied and the result is aErrPacket.
    size_t n = claimed < length ? claimed : length;
    if (n > present) {
      n = present;
      err = aErrPacket;
    }
    memcpy(buffer, reply.data + 5, n);
  }
  return err;
}

aErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* data) {
  if (length > kMaxTransfer) return aErrSize;
  if (!data && length) return aErrParam;
  uint8_t request[aPACKET_MAX_DATA] = {cmdI2C, getIndex(), address, length, m_speed};
  if (length) memcpy(request + 5, data, length);
  // The reply echoes the address followed by 0.
  const uint8_t match[] = {cmdI2C, getIndex(), address, 0};
  Reply reply;
  aErr err = transfer(request, static_cast<uint8_t>(length + 5), match, 4, &reply);
  if (err != aErrNone) return err;
  return sStatus(reply.length, reply.data);
}

aErr I2CClass::setPullup(bool enable) {
  // The pullup request puts kPullupAddress in the address slot and the enable flag where a
  // transfer's count would go.
  const uint8_t request[] = {cmdI2C, getIndex(), kPullupAddress,
                             static_cast<uint8_t>(enable ? 1 : 0)};
  Reply reply;
  aErr err = transfer(request, 4, request, 3, &reply);
  if (err != aErrNone) return err;
  return sStatus(reply.length, reply.data);
}

}  // namespace Quarkwire
}  // namespace Vantorel
