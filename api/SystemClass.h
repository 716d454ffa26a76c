#pragma once
// SystemClass: the system entity of a module (identity, version, power, name, routing).
// Each call is one typed get or set of a fixed option; see EntityClass for results.

#include <cstddef>
#include <cstdint>

#include "EntityClass.h"

namespace Vantorel {
namespace Quarkwire {

class SystemClass : public EntityClass {
 public:
  SystemClass() = default;
  ~SystemClass() override = default;
  // Binds to the module's system entity `index` (0 on every module).
  aErr init(Module* module, uint8_t index);

  aErr getModule(uint8_t* value);
  aErr setRouter(uint8_t value);
  aErr getRouter(uint8_t* value);
  aErr setHBInterval(uint8_t value);
  aErr getHBInterval(uint8_t* value);
  aErr setLED(uint8_t value);
  aErr getLED(uint8_t* value);
  aErr setBootSlot(uint8_t value);
  aErr getBootSlot(uint8_t* value);
  aErr getVersion(uint32_t* value);
  aErr getModel(uint8_t* value);
  aErr getSerialNumber(uint32_t* value);
  aErr save();
  aErr reset();
  aErr getInputVoltage(uint32_t* value);
  aErr getModuleHardwareOffset(uint8_t* value);
  aErr getModuleBaseAddress(uint8_t* value);
  aErr setModuleSoftwareOffset(uint8_t value);
  aErr getModuleSoftwareOffset(uint8_t* value);
  aErr getRouterAddressSetting(uint8_t* value);
  aErr routeToMe(uint8_t value);
  aErr getInputCurrent(uint32_t* value);
  aErr getUptime(uint32_t* value);
  aErr getMaximumTemperature(int32_t* value);
  aErr logEvents();
  aErr getUnregulatedVoltage(int32_t* value);
  aErr getUnregulatedCurrent(int32_t* value);
  aErr getTemperature(int32_t* value);
  aErr getMinimumTemperature(int32_t* value);
  aErr getInputPowerSource(uint8_t* value);
  aErr setInputPowerBehavior(uint8_t value);
  aErr getInputPowerBehavior(uint8_t* value);
  aErr getPowerLimit(uint32_t* value);
  aErr setPowerLimitMax(uint32_t value);
  aErr getPowerLimitMax(uint32_t* value);
  aErr getPowerLimitState(uint32_t* value);
  aErr resetDeviceToFactoryDefaults();
  aErr setLinkInterface(uint8_t value);
  aErr getLinkInterface(uint8_t* value);
  aErr getHardwareVersion(uint32_t* value);
  aErr getErrors(uint32_t* value);
  aErr setLEDMaxBrightness(uint8_t value);
  aErr getLEDMaxBrightness(uint8_t* value);
  aErr getBuild(uint32_t* value);
  aErr getProtocolFeatures(uint32_t* value);
  // Configuration values travel as the bytes of the array in memory order. count and
  // capacity are numbers of 32-bit values; aErrMemory when the module sent a byte count that
  // is not a whole number of values or more values than fit.
  aErr setInputPowerBehaviorConfig(const uint32_t* values, size_t count);
  aErr getInputPowerBehaviorConfig(uint32_t* values, size_t capacity, size_t* count);
  // The module's name: raw bytes, no terminating zero. aErrMemory when it is longer than
  // capacity (the first bytes are delivered).
  aErr setName(const uint8_t* name, size_t length);
  aErr getName(uint8_t* name, size_t capacity, size_t* length);

 private:
  aErr getSigned(uint8_t option, int32_t* value);
  aErr getArray(uint8_t option, uint8_t* buffer, size_t capacity, size_t* count, size_t size);
};

}  // namespace Quarkwire
}  // namespace Vantorel
