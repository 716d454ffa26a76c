/*
 * Emulates a USB HID device behind a hidraw node on a umockdev test bed. Plug writes udev records
 * for a USB device, its interface, the HID device and the hidraw node, stores the report
 * descriptor as a sysfs attribute, and hooks ioctl, write and read on the node to the static
 * handlers. A host write is completed at once and passed to the output handler. SendInput queues a
 * report and writes one doorbell byte per report into the pty so the host's poll wakes; each read
 * hands over one queued report and takes one doorbell byte back through a second handle on the
 * pty. After Unplug, both write and read fail with ENODEV.
 */
#include "usbemu_hid.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include <umockdev.h>

namespace qwemu {
namespace {

const uint8_t kDefaultDescriptor[] = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,
    // report 1: 16-byte command (output)
    0x85, 0x01, 0x09, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x10, 0x91, 0x02,
    // report 2: up to 1024 data bytes (output)
    0x85, 0x02, 0x09, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x96, 0x00, 0x04, 0x91, 0x02,
    // report 3: 4-byte security state (input)
    0x85, 0x03, 0x09, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02,
    // report 4: 64-byte answer (input)
    0x85, 0x04, 0x09, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02,
    0xC0};

// Callbacks run on umockdev's thread while test code calls the public methods on its own, so every
// shared member other than the fixed paths and descriptor is read or changed under mutex_.
class Hid final : public HidDevice {
 public:
  // Does nothing with the test bed yet: Plug must succeed before the node exists, which
  // CreateHidDevice ensures.
  Hid(UMockdevTestbed* testbed, int index) : testbed_(testbed), index_(index) {}
  // Unplugs first, so a host still holding the node sees the removal, and detaches the handler
  // before dropping the ioctl base. base_ is set only once Plug gets that far, so a half-made
  // device skips that step; master_ is not closed here because the test bed owns it.
  ~Hid() override {
    Unplug();
    if (base_ != nullptr) {
      umockdev_testbed_detach_ioctl(testbed_, node_.c_str(), nullptr);
      g_object_unref(base_);
    }
    if (drain_ >= 0) close(drain_);
  }

  bool Plug(const HidDeviceConfig& config, std::string* error);

  void SetOutputHandler(std::function<void(const uint8_t*, size_t)> handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }

  // Drops the report quietly when the device is gone or has no pty. If the doorbell byte cannot be
  // written, the report is taken back out, so queued reports and doorbell bytes stay equal in
  // number.
  void SendInput(const uint8_t* data, size_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!present_ || master_ < 0) return;
    input_.emplace_back(data, data + length);
    // One byte in the pty per report wakes the host's poll; the read handler takes it back.
    if (write(master_, "!", 1) != 1) input_.pop_back();
  }

  // A second call returns false and does nothing. The remove uevent goes out while the sysfs
  // entries still exist, and they are then removed from the hidraw node up to the USB device.
  bool Unplug() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!present_) return false;
    present_ = false;
    input_.clear();
    // The handler stays attached and fails every read and write of an open handle with
    // ENODEV, as the kernel does for a device that left the bus.
    umockdev_testbed_uevent(testbed_, hidPath_.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, rawPath_.c_str());
    umockdev_testbed_remove_device(testbed_, hidPath_.c_str());
    umockdev_testbed_remove_device(testbed_, usbPath_.c_str());
    return true;
  }

  bool Present() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return present_;
  }

  // "/dev/hidraw" followed by the index given at construction, for example "/dev/hidraw0" for
  // index 0.
  std::string Node() override { return node_; }

 private:
  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  static gboolean OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  static gboolean OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);

  UMockdevTestbed* testbed_;
  int index_;
  UMockdevIoctlBase* base_ = nullptr;
  // The same bytes serve both the report_descriptor sysfs attribute and the two descriptor ioctls,
  // so every way a reader gets the descriptor gives the same answer.
  std::vector<uint8_t> descriptor_;
  std::string node_, usbPath_, hidPath_, rawPath_;
  int master_ = -1;  // owned by the test bed
  int drain_ = -1;   // our own handle on the node's pty, to take doorbell bytes back
  // Guards the input queue, the handler and presence.
  std::mutex mutex_;
  bool present_ = false;
  std::deque<std::vector<uint8_t>> input_;
  std::function<void(const uint8_t*, size_t)> handler_;
};

// Worked example with index 0 and the default ids 0x1FC9/0x0130: the HID name is
// "0003:1FC9:0130.0001", the USB device is ".../usb3/3-1", the interface is ".../3-1/3-1:1.0" and
// the node is "/dev/hidraw0" with device number 240:0. The index goes into every path, so devices
// made with different indices never collide.
bool Hid::Plug(const HidDeviceConfig& config, std::string* error) {
  descriptor_ = config.reportDescriptor.empty()
                    ? std::vector<uint8_t>(kDefaultDescriptor, kDefaultDescriptor + sizeof kDefaultDescriptor)
                    : config.reportDescriptor;
  char ids[64];
  std::snprintf(ids, sizeof ids, "%04X:%04X", config.vendorId, config.productId);
  std::string upper = ids;
  std::snprintf(ids, sizeof ids, "0003:%04X:%04X.%04X", config.vendorId, config.productId, index_ + 1);
  std::string hidName = ids;
  std::snprintf(ids, sizeof ids, "/devices/pci0000:00/0000:00:1d.0/usb3/3-%d", index_ + 1);
  std::string usb = ids;
  usbPath_ = "/sys" + usb;
  std::string iface = usb + "/3-" + std::to_string(index_ + 1) + ":1.0";
  std::string hid = iface + "/" + hidName;
  hidPath_ = "/sys" + hid;
  std::string nodeName = "hidraw" + std::to_string(index_);
  node_ = "/dev/" + nodeName;
  rawPath_ = hidPath_ + "/hidraw/" + nodeName;
  char vid[8], pid[8], hidId[40];
  std::snprintf(vid, sizeof vid, "%04x", config.vendorId);
  std::snprintf(pid, sizeof pid, "%04x", config.productId);
  std::snprintf(hidId, sizeof hidId, "0003:%08X:%08X", config.vendorId, config.productId);
  std::string record =
      "P: " + usb + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=" + vid + "\nA: idProduct=" + pid +
      "\nA: bcdDevice=0001\nA: manufacturer=NXP\nA: product=" + config.product + "\nA: serial=" + config.serial +
      "\n\nP: " + iface + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=00\n\nP: " + hid +
      "\nE: SUBSYSTEM=hid\nE: HID_ID=" + hidId + "\nE: HID_NAME=" + config.product + "\nE: HID_UNIQ=" +
      config.serial + "\n\nP: " + hid + "/hidraw/" + nodeName + "\nN: " + nodeName +
      "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=" + node_ + "\nE: MAJOR=240\nE: MINOR=" + std::to_string(index_) +
      "\nA: dev=240:" + std::to_string(index_) + "\nL: device=../../../" + hidName + "\n";
  GError* gerror = nullptr;
  if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &gerror)) {
    *error = std::string("cannot add the HID device: ") + (gerror ? gerror->message : "?");
    g_clear_error(&gerror);
    return false;
  }
  // This is set after the records are added because it needs the HID device's sysfs path to exist.
  umockdev_testbed_set_attribute_binary(testbed_, hidPath_.c_str(), "report_descriptor", descriptor_.data(),
                                        descriptor_.size());
  // The test bed creates a pty behind the node, and the host's file operations on the node go to
  // the test bed's side of it.
  master_ = umockdev_testbed_get_dev_fd(testbed_, node_.c_str());
  if (master_ < 0) {
    *error = "no pty behind " + node_;
    return false;
  }
  // The slave side is opened without blocking, so the read handler's doorbell read can never stall
  // umockdev's thread while the lock is held. O_NOCTTY keeps the pty from becoming this process's
  // controlling terminal.
  drain_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (drain_ < 0) {
    *error = std::string("cannot open the node's pty: ") + strerror(errno);
    return false;
  }
  // All three signals are connected before the base is attached to the node.
  base_ = umockdev_ioctl_base_new();
  g_signal_connect(base_, "handle-ioctl", G_CALLBACK(OnIoctl), this);
  g_signal_connect(base_, "handle-write", G_CALLBACK(OnWrite), this);
  g_signal_connect(base_, "handle-read", G_CALLBACK(OnRead), this);
  if (!umockdev_testbed_attach_ioctl(testbed_, node_.c_str(), base_, &gerror)) {
    *error = std::string("cannot attach the HID handler: ") + (gerror ? gerror->message : "?");
    g_clear_error(&gerror);
    return false;
  }
  // Presence and the add uevent come only after every step above succeeded. A failed Plug leaves
  // the device absent, and CreateHidDevice then discards it.
  present_ = true;
  umockdev_testbed_uevent(testbed_, hidPath_.c_str(), "add");
  return true;
}

// The argument is resolved as a buffer of the size encoded in the request. Only the descriptor
// size and the descriptor itself are answered; any other request, or an argument that does not
// resolve, fails with ENOTTY. Returning TRUE marks every request as handled here.
gboolean Hid::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto* h = static_cast<Hid*>(self);
  gulong request = umockdev_ioctl_client_get_request(client);
  GError* gerror = nullptr;
  UMockdevIoctlData* d =
      umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, _IOC_SIZE(request), &gerror);
  g_clear_error(&gerror);
  if (d != nullptr && request == HIDIOCGRDESCSIZE) {
    *reinterpret_cast<int*>(d->data) = static_cast<int>(h->descriptor_.size());
    umockdev_ioctl_client_complete(client, 0, 0);
  } else if (d != nullptr && request == HIDIOCGRDESC) {
    auto* rd = reinterpret_cast<hidraw_report_descriptor*>(d->data);
    rd->size = static_cast<__u32>(h->descriptor_.size());
    std::memcpy(rd->value, h->descriptor_.data(), h->descriptor_.size());
    umockdev_ioctl_client_complete(client, 0, 0);
  } else {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
  }
  if (d != nullptr) g_object_unref(d);
  return TRUE;
}

// The handler is copied under the lock and called after the lock is released, so it may call
// SendInput, which takes the same lock. The write completes with its full length before the
// handler runs, so the host's write does not wait for the handler, which sees a copy of the bytes.
gboolean Hid::OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto* h = static_cast<Hid*>(self);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  std::function<void(const uint8_t*, size_t)> handler;
  {
    std::lock_guard<std::mutex> lock(h->mutex_);
    if (!h->present_) {
      umockdev_ioctl_client_complete(client, -1, ENODEV);
      return TRUE;
    }
    handler = h->handler_;
  }
  std::vector<uint8_t> bytes(arg->data, arg->data + arg->data_len);
  umockdev_ioctl_client_complete(client, static_cast<glong>(arg->data_len), 0);
  if (handler) handler(bytes.data(), bytes.size());
  return TRUE;
}

// Empty queue: EAGAIN at once rather than waiting. Otherwise exactly one report per read, and one
// doorbell byte is drained under the same lock, so the pty stays readable for exactly as long as
// reports are queued.
gboolean Hid::OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto* h = static_cast<Hid*>(self);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  std::vector<uint8_t> report;
  {
    std::lock_guard<std::mutex> lock(h->mutex_);
    if (!h->present_) {
      umockdev_ioctl_client_complete(client, -1, ENODEV);
      return TRUE;
    }
    if (h->input_.empty()) {
      umockdev_ioctl_client_complete(client, -1, EAGAIN);
      return TRUE;
    }
    report = std::move(h->input_.front());
    h->input_.pop_front();
    char bell;
    if (read(h->drain_, &bell, 1) != 1) {
      // The doorbell was already gone; the report is still delivered.
    }
  }
  // A zero or negative length gives no room, so the read completes with 0 bytes and the report is
  // used up.
  size_t room = arg->data_len > 0 ? static_cast<size_t>(arg->data_len) : 0;
  // Example: a 65-byte report read into a 64-byte buffer delivers 64 bytes; the last byte is lost,
  // not kept for the next read.
  size_t n = report.size() < room ? report.size() : room;  // hidraw truncates
  std::memcpy(arg->data, report.data(), n);
  umockdev_ioctl_client_complete(client, static_cast<glong>(n), 0);
  return TRUE;
}

}  // namespace

// Returns null with *error set when Plug fails; the half-made object is destroyed here, and its
// destructor undoes whatever Plug had set up.
std::unique_ptr<HidDevice> CreateHidDevice(void* testbed, int index, const HidDeviceConfig& config,
                                           std::string* error) {
  auto hid = std::make_unique<Hid>(static_cast<UMockdevTestbed*>(testbed), index);
  if (!hid->Plug(config, error)) return nullptr;
  return hid;
}

}  // namespace qwemu
