// The download protocol over USB HID, through hidapi's hidraw back end.
#include <hidapi/hidapi.h>

#include <string>

#include "Log.h"
#include "SDPLoader.h"

namespace {

// hidapi writes and reads each report with its identifier in the first byte, so one report takes
// 65 bytes.
const size_t kReportSize = 65;      // identifier and 64 bytes
const size_t kHabReportSize = 5;    // report 3: identifier and 4 bytes
// An answer is report 3 cut to 5 bytes followed by one whole report 4: 5 + 65 = 70.
const size_t kAnswerSize = 70;      // report 3 and report 4
const size_t kReadCap = 4 * kReportSize;  // a chip that keeps sending cannot keep a read going

}  // namespace

HID_SDPLoader::HID_SDPLoader(unsigned short vendor, unsigned short product)
    : vendorId(vendor), productId(product) {}

// hid_exit runs only when init got as far as a successful hid_init.
HID_SDPLoader::~HID_SDPLoader() {
  if (device != nullptr) hid_close(device);
  device = nullptr;
  if (initialised_) hid_exit();
}

// Opens the one device with vendorId:productId and refuses to pick when none or several match.
// Consecutive entries with the same path count once.
bool HID_SDPLoader::init() {
  if (device != nullptr) return true;
  if (hid_init() != 0) return false;
  initialised_ = true;
  hid_device_info* list = hid_enumerate(vendorId, productId);
  int matches = 0;
  std::string path;
  for (hid_device_info* i = list; i != nullptr; i = i->next) {
    if (i->vendor_id != vendorId || i->product_id != productId) continue;
    if (path != i->path) ++matches;
    path = i->path;
  }
  hid_free_enumeration(list);
  if (matches != 1) {
    Log::log(DEBUG_iMXSerial, matches == 0 ? "No boot loader %04X:%04X found\n"
                                           : "More than one boot loader %04X:%04X: refusing to choose\n",
             vendorId, productId);
    return false;
  }
  device = hid_open_path(path.c_str());
  Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(device));
  return device != nullptr;
}

// The packet starts with its report identifier; a write that sends fewer bytes than the packet
// gives -1.
long HID_SDPLoader::writeData(const std::vector<unsigned char>& packet) {
  if (device == nullptr || packet.empty()) return -1;
  int n = hid_write(device, packet.data(), packet.size());
  return n == static_cast<int>(packet.size()) ? n : -1;
}

// Appends reports until a read times out or kReadCap bytes are kept. A read error after some data
// still returns the count kept.
long HID_SDPLoader::readData(std::vector<unsigned char>& out, unsigned int timeoutMs) {
  if (device == nullptr) return -1;
  long total = 0;
  unsigned char buf[kReportSize];
  while (static_cast<size_t>(total) < kReadCap) {
    int n = hid_read_timeout(device, buf, sizeof buf, static_cast<int>(timeoutMs));
    if (n < 0) return total > 0 ? total : -1;
    if (n == 0) break;
    // Report 3 carries 4 bytes, so the rest of a longer read is dropped.
    size_t keep = buf[0] == 3 && static_cast<size_t>(n) > kHabReportSize ? kHabReportSize : static_cast<size_t>(n);
    out.insert(out.end(), buf, buf + keep);
    total += static_cast<long>(keep);
  }
  return total;
}

// Reads the little-endian word at index within report 4's payload. Byte 5 is report 4's
// identifier, so index 0 takes bytes 6 to 9. The word is ORed into value, so any bits already set
// there stay set.
bool HID_SDPLoader::getDataFromBuffer(const std::vector<unsigned char>& answer, unsigned int index,
                                      unsigned int& value) {
  if (answer.size() != kAnswerSize || index > 15) return false;
  value |= static_cast<unsigned int>(answer[index + 6]) | static_cast<unsigned int>(answer[index + 7]) << 8 |
           static_cast<unsigned int>(answer[index + 8]) << 16 | static_cast<unsigned int>(answer[index + 9]) << 24;
  return true;
}
