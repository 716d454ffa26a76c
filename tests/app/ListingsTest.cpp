// The result listings, line for line: scripts parse these texts.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Listings.h"
#include "RecordingDisplay.h"

namespace {

using qwtest::RecordingDisplay;

DeviceInfo Device(uint32_t type, uint32_t serial, uint32_t model, aErr error = aErrNone) {
  DeviceInfo d;
  d.spec.type = type;
  d.spec.serialNumber = serial;
  d.spec.module = 6;
  d.spec.router = 0x2A;
  d.spec.model = model;
  d.major = 2;
  d.minor = 12;
  d.patch = 3;
  d.build = 1234;
  d.error = error;
  return d;
}

// Column header printed above USB-style rows. It has no address column.
const char* const kUsbHeader =
    "    Device    Module   Router  Model          Firmware Version (Build)    Device Name";
// Column header with an [IP address] column. The expected rows show it for a TCPIP list and also
// for a list with no link type that holds a TCPIP record.
const char* const kIpHeader =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name";

TEST(Listings, DeviceList) {
  DeviceInfo usb = Device(USB, 0x40F5849A, 4);
  // The expected row shows the escape byte and the 0xFF byte each printed as '?', while the
  // printable letters around them stay as they are.
  usb.deviceName = "bench\x1b[2Jhub\xff";  // bytes from the module are shown harmlessly
  DeviceInfo busy = Device(USB, 0x0BADBEEF, 4, aErrBusy);
  DeviceInfo tcp = Device(TCPIP, 0x2181F0EE, 13, aErrConnection);  // an IP line whatever its error
  // inet_addr gives the address in network byte order, and the listing prints it back as dotted
  // text inside the brackets.
  tcp.spec.ipAddress = inet_addr("192.168.7.21");
  tcp.deviceName = "lab";

  // One listing case: the records, the link type passed to _display_device_list, and every info
  // line expected in order, one entry per line.
  struct Row {
    std::vector<DeviceInfo> devices;
    uint32_t linkType;
    std::vector<std::string> lines;
  };
  // Link type 7 is not a known link, so the title says (Unknown). A record with aErrBusy prints
  // its error code and text in place of the module, router and firmware columns.
  const std::vector<Row> rows = {
      {{}, USB, {"Discovered Devices: (USB)", "    No devices found."}},
      {{}, 7, {"Discovered Devices: (Unknown)", "    No devices found."}},
      {{usb, busy},
       USB,
       {"Discovered Devices: (USB)", kUsbHeader,
        "    40F5849A  06       2A      Hub4           2.12.3 (      1234)         bench?[2Jhub?",
        "    0BADBEEF  [Error (5): Device in use. Close all other Vantorel associated applications.]"}},
      {{tcp},
       TCPIP,
       {"Discovered Devices: (TCPIP)", kIpHeader,
        "    2181F0EE  06       2A      NetHub         2.12.3 (      1234)        [192.168.7.21]     lab"}},
      // Without a link type each record prints in the style of its own link.
      {{usb, tcp},
       0,
       {"Discovered Devices: (Unknown)", kIpHeader,
        "    40F5849A  06       2A      Hub4           2.12.3 (      1234)         bench?[2Jhub?",
        "    2181F0EE  06       2A      NetHub         2.12.3 (      1234)        [192.168.7.21]     lab"}},
  };
  // Each row gets a fresh RecordingDisplay so lines never carry over. Even records with errors
  // must land in infos, never in errors.
  for (const Row& r : rows) {
    RecordingDisplay display;
    _display_device_list(display, r.devices, r.linkType);
    EXPECT_EQ(display.infos, r.lines) << "link type " << r.linkType;
    EXPECT_TRUE(display.errors.empty());
  }
}

// An empty build list yields a single line naming the device serial in hex.
TEST(Listings, BuildList) {
  RecordingDisplay empty;
  _display_builds(empty, {}, 0x40F5849A);
  EXPECT_EQ(empty.infos, std::vector<std::string>{"No builds found for device [40F5849A]"});

  RecordingDisplay display;
  _display_builds(display,
                  {{"1200", "2.9.0"}, {"1234", "2.12.3"}, {"1300", "2.10.1-with-a-long-name"}, {"99", "x"}},
                  0x40F5849A);
  // Rows come out ordered by version, newest first, with parts compared as numbers: 2.12.3, then
  // 2.10.1, then 2.9.0, then the non-numeric "x" last. Each column is padded or cut to 15
  // characters, so "2.10.1-with-a-long-name" becomes "2.10.1-with-a-l".
  EXPECT_EQ(display.infos, (std::vector<std::string>{
                               "Build List for device [40F5849A]:\n",
                               "Build          \tVersion        ",
                               "1234           \t2.12.3         ",
                               "1300           \t2.10.1-with-a-l",
                               "1200           \t2.9.0          ",
                               "99             \tx              ",
                           }));
}

// The fingerprint prints as four 32-bit words of 8 upper-case hex digits. id[2] is left as
// constructed and prints 00000000. Tokens print verbatim, and an empty token still gives an empty
// line.
TEST(Listings, FingerprintAndToken) {
  RecordingDisplay display;
  Fingerprint f;
  f.id[0] = 0x1;
  f.id[1] = 0xDEADBEEF;
  f.id[3] = 0xFFFFFFFF;
  _display_fingerprint(display, f);
  _display_jwt(display, "aa.bb.cc");
  _display_jwt(display, "");
  EXPECT_EQ(display.infos, (std::vector<std::string>{"[ 00000001 DEADBEEF 00000000 FFFFFFFF ]", "aa.bb.cc", ""}));
}

}  // namespace
