// USB discovery through real libusb on emulated devices (umockdev).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <string>

#include "UsbEmuFixture.h"
#include "aDiscovery.h"
#include "qwusb.h"

namespace {

int Collect(const linkSpec* spec, bool* success, void* user) {
  (*static_cast<std::map<uint32_t, linkSpec>*>(user))[spec->serialNumber] = *spec;
  *success = true;
  return 1;
}

int AcceptFirstAndStop(const linkSpec*, bool* success, void* user) {
  ++*static_cast<int*>(user);
  *success = true;
  return 0;
}

// The calling thread's effective CAP_SYS_ADMIN, which lets root open a terminal another
// process holds exclusively. Dropping it makes this thread open devices as an ordinary
// user does. Returns whether it was on before.
bool SetSysAdmin(bool on) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const uint32_t bit = 1u << (CAP_SYS_ADMIN % 32);
  bool was = (data[CAP_SYS_ADMIN / 32].effective & bit) != 0;
  if (on && (data[CAP_SYS_ADMIN / 32].permitted & bit) == 0) return was;
  if (on) {
    data[CAP_SYS_ADMIN / 32].effective |= bit;
  } else {
    data[CAP_SYS_ADMIN / 32].effective &= ~bit;
  }
  syscall(SYS_capset, &header, data);
  return was;
}

class DiscoveryUsb : public UsbEmuTest {
 protected:
  void TearDown() override {
    ReleaseHold();
    Quarkwire_libusb_exit();
  }

  // The emulated node of the family device whose serial string is serial, as the file the
  // node stands for (umockdev backs each node by a terminal).
  std::string NodeTarget(const std::string& serial) {
    libusb_context* context = Quarkwire_libusb_context();
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(context, &list);
    std::string node;
    for (ssize_t i = 0; i < count && node.empty(); ++i) {
      libusb_device_descriptor d;
      libusb_device_handle* h = nullptr;
      if (libusb_get_device_descriptor(list[i], &d) != 0 || libusb_open(list[i], &h) != 0) continue;
      unsigned char text[64] = {};
      libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text);
      libusb_close(h);
      if (serial != reinterpret_cast<char*>(text)) continue;
      char path[64];
      snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", libusb_get_bus_number(list[i]),
               libusb_get_device_address(list[i]));
      node = path;
    }
    libusb_free_device_list(list, 1);
    const char* root = getenv("UMOCKDEV_DIR");
    if (node.empty() || root == nullptr) return "";
    char target[PATH_MAX];
    ssize_t n = readlink((std::string(root) + node).c_str(), target, sizeof target - 1);
    if (n <= 0) return "";
    target[n] = '\0';
    return target;
  }

  // Another process opens the device exclusively and keeps it until ReleaseHold.
  bool Hold(const std::string& serial) {
    std::string target = NodeTarget(serial);
    if (target.empty()) return false;
    // Straight to the kernel, past umockdev's wrappers: this is the real terminal.
    int fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, target.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (fd < 0) return false;
    int pipeFds[2];
    if (syscall(SYS_ioctl, fd, TIOCEXCL) != 0 || pipe(pipeFds) != 0) {
      close(fd);
      return false;
    }
    holder_ = fork();
    if (holder_ == 0) {
      // Holds the inherited descriptor until the test closes its end of the pipe.
      close(pipeFds[1]);
      char byte;
      while (read(pipeFds[0], &byte, 1) < 0) {
      }
      _exit(0);
    }
    close(pipeFds[0]);
    close(fd);
    release_ = pipeFds[1];
    return holder_ > 0;
  }

  void ReleaseHold() {
    if (release_ >= 0) close(release_);
    release_ = -1;
    if (holder_ > 0) waitpid(holder_, nullptr, 0);
    holder_ = -1;
  }

  pid_t holder_ = -1;
  int release_ = -1;
};

TEST_F(DiscoveryUsb, ListsFamilyModulesWithEightHexDigitSerials) {
  Add("40F5849A", 0x0113);
  Add("0000abcd", 0x0005);
  Add("0000BEEF", 0x0007);
  Add("12345678", 0x8001);  // bit 15 of the product: not a family device
  {
    qwemu::UsbDeviceConfig other;
    other.vendorId = 0x1234;
    other.serial = "11111111";
    std::string error;
    ASSERT_NE(emu->AddDevice(other, &error), nullptr) << error;
  }
  for (const char* serial : {"4F5849A", "40F5849AB", "0000XYZ1", "+0000001", ""}) Add(serial);

  ASSERT_TRUE(Hold("0000BEEF"));
  bool wasAdmin = SetSysAdmin(false);
  std::map<uint32_t, linkSpec> found;
  EXPECT_EQ(int(aDiscovery_EnumerateModules(USB, Collect, &found, 0)), 2);
  EXPECT_EQ(aDiscovery_LastError(), aErrNone);
  ASSERT_EQ(found.size(), 2u);
  ASSERT_TRUE(found.count(0x40F5849A));
  ASSERT_TRUE(found.count(0x0000ABCD));
  const linkSpec& a = found[0x40F5849A];
  EXPECT_EQ(a.type, USB);
  EXPECT_EQ(a.model, 0x13u);  // the low byte of the product identifier
  EXPECT_EQ(a.module, 0u);
  EXPECT_EQ(a.router, 0u);
  EXPECT_EQ(a.routerSerialNumber, 0u);
  EXPECT_EQ(a.usbSerial, 0x40F5849Au);
  EXPECT_EQ(found[0x0000ABCD].model, 5u);

  // By serial number: the held module and the foreign ones are not found.
  linkSpec* spec = aDiscovery_FindModule(USB, 0x0000ABCD, 0);
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->serialNumber, 0x0000ABCDu);
  EXPECT_EQ(spec->model, 5u);
  aLinkSpec_Destroy(&spec);
  for (uint32_t absent : {0x0000BEEFu, 0x12345678u, 0x11111111u, 0x04F5849Au}) {
    EXPECT_EQ(aDiscovery_FindModule(USB, absent, 0), nullptr) << std::hex << absent;
  }
  spec = aDiscovery_FindFirstModule(USB, 0);
  ASSERT_NE(spec, nullptr);
  EXPECT_TRUE(spec->serialNumber == 0x40F5849A || spec->serialNumber == 0x0000ABCD);
  aLinkSpec_Destroy(&spec);

  // A callback that stops at the first module sees only that one.
  int calls = 0;
  EXPECT_EQ(int(aDiscovery_EnumerateModules(USB, AcceptFirstAndStop, &calls, 0)), 1);
  EXPECT_EQ(calls, 1);

  // With the right to open a held terminal, the held module is there: it was skipped only
  // because it could not be opened.
  if (wasAdmin) {
    SetSysAdmin(true);
    spec = aDiscovery_FindModule(USB, 0x0000BEEF, 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->model, 7u);
    aLinkSpec_Destroy(&spec);
  }
}

}  // namespace
