#pragma once
// Emulated USB HID devices behind hidraw nodes, on the same umockdev test bed as the USB
// modules: hidapi (hidraw back end) in the process finds, opens, writes and reads them.
//
// What the host writes (output reports, identifier first) reaches an output handler on
// umockdev's thread; input reports queued with SendInput are handed to the host one report
// per read, as the kernel does. Unplug makes the device vanish: the node hangs up and the
// device leaves the enumeration.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qwemu {

struct HidDeviceConfig {
  uint16_t vendorId = 0x1FC9;
  uint16_t productId = 0x0130;
  std::string product = "SE Blank ROM";
  std::string serial;
  // Report descriptor; empty: vendor page with output reports 1 (16 bytes) and 2 (1024
  // bytes) and input reports 3 (4 bytes) and 4 (64 bytes).
  std::vector<uint8_t> reportDescriptor;
};

class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Called for every output report on umockdev's thread.
  virtual void SetOutputHandler(std::function<void(const uint8_t*, size_t)> handler) = 0;
  // Queues one input report (identifier first) for the host.
  virtual void SendInput(const uint8_t* data, size_t length) = 0;
  virtual bool Unplug() = 0;
  virtual bool Present() = 0;
  virtual std::string Node() = 0;
};

// Made by UsbEmulator::AddHidDevice on its test bed (a UMockdevTestbed); `index` makes the
// node and the bus path unique.
std::unique_ptr<HidDevice> CreateHidDevice(void* testbed, int index,
                                           const HidDeviceConfig& config, std::string* error);

}  // namespace qwemu
