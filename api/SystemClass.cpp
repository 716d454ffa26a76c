/*
 * Wraps the module's system entity in typed calls, with init binding the object to a module first.
 * Each public method passes one fixed option number to an EntityClass get, set or call and returns
 * its aErr unchanged. Signed readings go through getSigned, which reinterprets a 32-bit get. The
 * two byte-array gets, configuration and name, go through getArray, which turns a byte count into
 * a count of elements.
 */
#include "SystemClass.h"

#include "Link_internal.h"

namespace Vantorel {
namespace Quarkwire {

// Binds to entity class cmdSYSTEM at the given index and returns whatever EntityClass::init
// reports.
aErr SystemClass::init(Module* module, uint8_t index) {
  return EntityClass::init(module, cmdSYSTEM, index);
}

// Reads the option as an unsigned 32-bit value and reinterprets its bits as two's complement, so a
// raw 0xFFFFFFF6 becomes -10. The value is also delivered with aErrStreamStale; on any other error
// *value keeps what it held.
aErr SystemClass::getSigned(uint8_t option, int32_t* value) {
  if (!value) return aErrParam;
  uint32_t raw = 0;
  aErr err = getUEI32(option, &raw);
  if (err == aErrNone || err == aErrStreamStale) *value = static_cast<int32_t>(raw);
  return err;
}

// A byte-array get counted in `size`-byte elements.
aErr SystemClass::getArray(uint8_t option, uint8_t* buffer, size_t capacity, size_t* count,
                           size_t size) {
  // count is cleared first, so it is 0 whenever nothing arrives. The request is sized in bytes:
  // capacity 4 with size 4 asks for at most 16 bytes.
  if (!count) return aErrParam;
  *count = 0;
  size_t bytes = 0;
  aErr err = getUEIBytes(option, buffer, capacity * size, &bytes);
  // On a failed read, count reports the whole elements among the bytes that did arrive: 10 bytes
  // of 4-byte elements give 2.
  if (err != aErrNone) {
    *count = bytes / size;
    return err;
  }
  // getUEIBytesCheck judges the byte count against the element size. On aErrNone, count takes
  // bytes as the check leaves it; otherwise it takes bytes divided by size, rounded down.
  err = getUEIBytesCheck(&bytes, size);
  *count = err == aErrNone ? bytes : bytes / size;
  return err;
}

// Each accessor maps to one fixed option. A get and a set of the same setting share one number,
// such as 2 for setRouter and getRouter. save, reset, logEvents and resetDeviceToFactoryDefaults
// are option calls that carry no value.
aErr SystemClass::getModule(uint8_t* value) { return getUEI8(1, value); }
aErr SystemClass::setRouter(uint8_t value) { return setUEI8(2, value); }
aErr SystemClass::getRouter(uint8_t* value) { return getUEI8(2, value); }
aErr SystemClass::setHBInterval(uint8_t value) { return setUEI8(3, value); }
aErr SystemClass::getHBInterval(uint8_t* value) { return getUEI8(3, value); }
aErr SystemClass::setLED(uint8_t value) { return setUEI8(4, value); }
aErr SystemClass::getLED(uint8_t* value) { return getUEI8(4, value); }
aErr SystemClass::setBootSlot(uint8_t value) { return setUEI8(6, value); }
aErr SystemClass::getBootSlot(uint8_t* value) { return getUEI8(6, value); }
aErr SystemClass::getVersion(uint32_t* value) { return getUEI32(7, value); }
aErr SystemClass::getModel(uint8_t* value) { return getUEI8(8, value); }
aErr SystemClass::getSerialNumber(uint32_t* value) { return getUEI32(9, value); }
aErr SystemClass::save() { return callUEI(10); }
aErr SystemClass::reset() { return callUEI(11); }
aErr SystemClass::getInputVoltage(uint32_t* value) { return getUEI32(12, value); }
aErr SystemClass::getModuleHardwareOffset(uint8_t* value) { return getUEI8(13, value); }
aErr SystemClass::getModuleBaseAddress(uint8_t* value) { return getUEI8(14, value); }
aErr SystemClass::setModuleSoftwareOffset(uint8_t value) { return setUEI8(15, value); }
aErr SystemClass::getModuleSoftwareOffset(uint8_t* value) { return getUEI8(15, value); }
aErr SystemClass::getRouterAddressSetting(uint8_t* value) { return getUEI8(16, value); }
aErr SystemClass::routeToMe(uint8_t value) { return setUEI8(20, value); }
aErr SystemClass::getInputCurrent(uint32_t* value) { return getUEI32(21, value); }
aErr SystemClass::getUptime(uint32_t* value) { return getUEI32(22, value); }
// Options 23 and 25 to 28 go through getSigned, so these readings can be negative.
aErr SystemClass::getMaximumTemperature(int32_t* value) { return getSigned(23, value); }
aErr SystemClass::logEvents() { return callUEI(24); }
aErr SystemClass::getUnregulatedVoltage(int32_t* value) { return getSigned(25, value); }
aErr SystemClass::getUnregulatedCurrent(int32_t* value) { return getSigned(26, value); }
aErr SystemClass::getTemperature(int32_t* value) { return getSigned(27, value); }
aErr SystemClass::getMinimumTemperature(int32_t* value) { return getSigned(28, value); }
aErr SystemClass::getInputPowerSource(uint8_t* value) { return getUEI8(29, value); }
aErr SystemClass::setInputPowerBehavior(uint8_t value) { return setUEI8(30, value); }
aErr SystemClass::getInputPowerBehavior(uint8_t* value) { return getUEI8(30, value); }
aErr SystemClass::getPowerLimit(uint32_t* value) { return getUEI32(33, value); }
aErr SystemClass::setPowerLimitMax(uint32_t value) { return setUEI32(34, value); }
aErr SystemClass::getPowerLimitMax(uint32_t* value) { return getUEI32(34, value); }
aErr SystemClass::getPowerLimitState(uint32_t* value) { return getUEI32(35, value); }
aErr SystemClass::resetDeviceToFactoryDefaults() { return callUEI(37); }
aErr SystemClass::setLinkInterface(uint8_t value) { return setUEI8(38, value); }
aErr SystemClass::getLinkInterface(uint8_t* value) { return getUEI8(38, value); }
aErr SystemClass::getHardwareVersion(uint32_t* value) { return getUEI32(40, value); }
aErr SystemClass::getErrors(uint32_t* value) { return getUEI32(41, value); }
aErr SystemClass::setLEDMaxBrightness(uint8_t value) { return setUEI8(42, value); }
aErr SystemClass::getLEDMaxBrightness(uint8_t* value) { return getUEI8(42, value); }
aErr SystemClass::getBuild(uint32_t* value) { return getUEI32(43, value); }
aErr SystemClass::getProtocolFeatures(uint32_t* value) { return getUEI32(45, value); }
aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* values, size_t count) {
  // The values travel as their raw bytes in host memory order, four bytes each: 3 values send 12
  // bytes.
  return setUEIBytes(31, reinterpret_cast<const uint8_t*>(values), count * sizeof(uint32_t));
}

aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* values, size_t capacity, size_t* count) {
  return getArray(31, reinterpret_cast<uint8_t*>(values), capacity, count, sizeof(uint32_t));
}

aErr SystemClass::setName(const uint8_t* name, size_t length) {
  return setUEIBytes(32, name, length);
}

// An element size of 1 makes capacity and length plain byte counts.
aErr SystemClass::getName(uint8_t* name, size_t capacity, size_t* length) {
  return getArray(32, name, capacity, length, 1);
}

}  // namespace Quarkwire
}  // namespace Vantorel
