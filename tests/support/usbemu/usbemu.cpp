/*
 * Emulates USB bulk devices, and hosts HID devices and pty nodes, inside a umockdev test bed so
 * that code using usbdevfs can be tested without hardware. Each plug adds a sysfs record and a
 * /dev/bus/usb node, turns that node into a symlink to a pty whose output flow stands for "a URB
 * can be reaped", and attaches one shared ioctl handler to it. umockdev then delivers every ioctl
 * to Emulator::OnIoctl, which finds the device by node under the emulator's mutex and runs
 * Device::Ioctl. Submitted URBs finish at once into done_, wait in inWait_ for bytes from SendIn,
 * or sit in parked_ until a discard or an unplug, and are reaped from done_ one by one. Create
 * must run Init before any device is added, because Init checks for the preload and wires up both
 * handler signals.
 */
#include "usbemu.h"

#include <errno.h>
#include <linux/usbdevice_fs.h>
#include <pty.h>
#include <sys/syscall.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

namespace qwemu {
namespace {

// One submitted URB: the client's URB record and its data buffer, resolved by umockdev,
// and the connection (one open file of one process) that submitted it: only that
// connection may reap or discard it.
struct Urb {
  UMockdevIoctlData* urb = nullptr;
  UMockdevIoctlData* buffer = nullptr;
  UMockdevIoctlClient* client = nullptr;

  // Drops the references the Urb holds, so erasing a Urb from any queue also releases its URB
  // data, its buffer and its client.
  ~Urb() {
    if (buffer != nullptr) g_object_unref(buffer);
    if (urb != nullptr) g_object_unref(urb);
    if (client != nullptr) g_object_unref(client);
  }
  // Status and actual_length written through this record are what the client reads back after a
  // reap.
  usbdevfs_urb* record() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
};

// Example: 0x1234 gives "3412".
std::string Hex16(uint16_t v) {  // little-endian, as in descriptors
  char text[8];
  snprintf(text, sizeof text, "%02x%02x", v & 0xFF, v >> 8);
  return text;
}

// Only vendorId, productId and maxPacket vary; maxPacket goes into both endpoint descriptors.
std::string Descriptors(const UsbDeviceConfig& c) {
  // Device, configuration (one interface), vendor interface, bulk OUT 0x01, bulk IN 0x81.
  return "12010002000000" "40" + Hex16(c.vendorId) + Hex16(c.productId) + "0001" "010203" "01" +
         "09022000010100" "8032" + "0904000002ff881000" + "07050102" + Hex16(c.maxPacket) +
         "00" + "07058102" + Hex16(c.maxPacket) + "00";
}

class Emulator;

// One emulated device in a fixed slot; it outlives unplugs, and each plug gives it a new devnum
// and node while its earlier nodes stay routed to it.
class Device final : public UsbDevice {
 public:
  Device(Emulator* owner, int slot) : owner_(owner), slot_(slot) {}
  ~Device() override;

  bool Plug(const UsbDeviceConfig& config, std::string* error);

  void SendIn(const uint8_t* data, size_t length) override;
  std::vector<uint8_t> TakeOut() override;
  std::vector<uint8_t> WaitOut(size_t count, int timeoutMs) override;
  std::vector<size_t> OutTransferSizes() override;
  void SetOutHandler(std::function<void(const uint8_t*, size_t)> handler) override;
  void InjectError(Direction direction, int count) override;
  void InjectStall(Direction direction, int count) override;
  void InjectTimeout(Direction direction, int count) override;
  bool Unplug() override;
  bool Replug(const UsbDeviceConfig& config, std::string* error) override;
  bool Present() override;
  UsbCounters Counters() override;
  UsbDeviceConfig Config() override;

  // Handles one ioctl on a node of this device; called with the emulator's lock held.
  // Bytes for the OUT handler are returned in *forHandler.
  void Ioctl(UMockdevIoctlClient* client, bool current, std::vector<uint8_t>* forHandler);
  const std::string& Node() const { return node_; }
  const std::vector<std::string>& OldNodes() const { return oldNodes_; }
  std::function<void(const uint8_t*, size_t)> HandlerCopy() const { return handler_; }
  bool OwnsNode(const std::string& node) const;
  // A connection closed: its claim ends and its transfers are dropped, as the kernel does
  // when a process closes the device or dies.
  void Forget(UMockdevIoctlClient* client);

 private:
  // Pending injected faults per kind; each bulk submission in that direction uses up at most one,
  // error before stall before timeout.
  struct Faults {
    int error = 0, stall = 0, timeout = 0;
  };

  void Finish(std::unique_ptr<Urb> u, int status, int actual);
  void FeedIn();
  void SyncPoll();
  void SetFlow(bool on);
  std::string Control(const uint8_t* setup, uint8_t* data, int room, int* actual);
  void UnplugLocked();
  bool TakeFault(Faults& faults, int Faults::*which);
  std::deque<std::unique_ptr<Urb>>::iterator FindDone(UMockdevIoctlClient* client);
  void SetClaim(UMockdevIoctlClient* client);

  Emulator* owner_;
  // 1-based port number, used in the sysfs path and in devpath.
  int slot_;
  UsbDeviceConfig config_;
  std::string sysPath_;                       // sysfs path of the current device
  std::string node_;                          // /dev/bus/usb/001/NNN of the current device
  std::vector<std::string> oldNodes_;         // nodes of earlier enumerations
  bool present_ = false;
  int master_ = -1, slave_ = -1;              // pty behind the node (poll readiness)
  // Mirrors whether pty output is on, so SyncPoll issues the flow ioctl only on a change.
  bool writable_ = false;
  std::deque<std::unique_ptr<Urb>> done_;     // completed, waiting to be reaped
  UMockdevIoctlClient* claimedBy_ = nullptr;  // the connection holding the interface
  std::deque<std::unique_ptr<Urb>> inWait_;   // IN transfers waiting for bytes
  std::deque<std::unique_ptr<Urb>> parked_;   // transfers that will only end by a discard
  // Bytes from SendIn not yet copied into an IN URB.
  std::deque<uint8_t> inBytes_;
  // OUT data gathered while no handler is set; TakeOut and WaitOut drain it.
  std::vector<uint8_t> outBytes_;
  // Length of every completed OUT transfer, kept across replugs.
  std::vector<size_t> outSizes_;
  std::function<void(const uint8_t*, size_t)> handler_;
  Faults in_, out_;
  UsbCounters counters_;
  // Waited on with the emulator's mutex; notified only when OUT bytes are buffered rather than
  // handed to a handler.
  std::condition_variable outArrived_;
};

// Owns the test bed, the ioctl handler object and every device; devices reach the shared mutex,
// the test bed and the devnum counter through their owner pointer.
class Emulator final : public UsbEmulator {
 public:
  ~Emulator() override;
  bool Init(std::string* error);
  UsbDevice* AddDevice(const UsbDeviceConfig& config, std::string* error) override;
  int AddPtyNode(const std::string& devPath, std::string* error) override;
  HidDevice* AddHidDevice(const HidDeviceConfig& config, std::string* error) override;

  // Guards every device's state. Taken by umockdev's thread for each ioctl and by the
  // test's threads for every UsbDevice call; handlers run without it.
  std::mutex mutex;
  UMockdevTestbed* testbed = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  // Next devnum for a plug; every plug, replugs included, takes a new one, so a first device gets
  // node 002 and its replug 003.
  int nextDevnum = 2;

 private:
  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  static void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<std::unique_ptr<HidDevice>> hidDevices_;
  std::vector<int> ptyFds_;
};

// ---- Device ----

Device::~Device() {
  // Releases the claim reference; the queued Urbs release theirs as the deques go. master_ may
  // already be -1 after an unplug.
  SetClaim(nullptr);
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

// Old nodes count too, so URBs submitted before a replug can still be reaped through the node they
// came from.
bool Device::OwnsNode(const std::string& node) const {
  if (node == node_) return true;
  for (const auto& old : oldNodes_) {
    if (old == node) return true;
  }
  return false;
}

// The new client is referenced before the old one is released, so setting the same client again
// cannot drop its last reference.
void Device::SetClaim(UMockdevIoctlClient* client) {
  if (client != nullptr) g_object_ref(client);
  if (claimedBy_ != nullptr) g_object_unref(claimedBy_);
  claimedBy_ = client;
}

// The first completed URB of that client, in completion order; other clients' URBs are skipped.
std::deque<std::unique_ptr<Urb>>::iterator Device::FindDone(UMockdevIoctlClient* client) {
  return std::find_if(done_.begin(), done_.end(), [&](const std::unique_ptr<Urb>& u) { return u->client == client; });
}

// Erasing destroys the Urbs without writing a status, since nobody will reap them; SyncPoll
// follows because done_ may have emptied.
void Device::Forget(UMockdevIoctlClient* client) {
  if (claimedBy_ == client) SetClaim(nullptr);
  for (auto* queue : {&done_, &inWait_, &parked_}) {
    queue->erase(std::remove_if(queue->begin(), queue->end(),
                                [&](const std::unique_ptr<Urb>& u) { return u->client == client; }),
                 queue->end());
  }
  SyncPoll();
}

// The node is a symlink to a pty slave. A client polls it for POLLOUT, which means "a URB
// can be reaped"; stopping the pty's output turns POLLOUT off. The raw system call keeps
// umockdev's preload from taking this ioctl for an emulated one.
void Device::SetFlow(bool on) {
  if (slave_ >= 0) syscall(SYS_ioctl, slave_, TCXONC, on ? TCOON : TCOOFF);
}

// Readiness is per node, not per client: it is on while any client has a completed URB.
void Device::SyncPoll() {
  bool want = !done_.empty();
  if (want != writable_) {
    SetFlow(want);
    writable_ = want;
  }
}

// Status is a negative errno, or 0, as usbdevfs reports it; the URB then waits in done_ for its
// client's reap.
void Device::Finish(std::unique_ptr<Urb> u, int status, int actual) {
  u->record()->status = status;
  u->record()->actual_length = actual;
  done_.push_back(std::move(u));
  SyncPoll();
}

// FIFO on both sides, and a URB takes what is there without waiting to fill. Example: 100 pending
// bytes and two waiting 64-byte URBs finish with 64 and 36 bytes. A URB without a buffer finishes
// with 0 bytes.
void Device::FeedIn() {
  while (!inWait_.empty() && !inBytes_.empty()) {
    std::unique_ptr<Urb> u = std::move(inWait_.front());
    inWait_.pop_front();
    size_t room = u->buffer ? static_cast<size_t>(u->buffer->data_len) : 0;
    size_t n = std::min(room, inBytes_.size());
    for (size_t i = 0; i < n; i++) {
      u->buffer->data[i] = inBytes_.front();
      inBytes_.pop_front();
    }
    counters_.inTransfers++;
    Finish(std::move(u), 0, static_cast<int>(n));
  }
}

// Uses up one fault of the chosen kind if any is pending.
bool Device::TakeFault(Faults& faults, int Faults::*which) {
  if (faults.*which > 0) {
    faults.*which -= 1;
    return true;
  }
  return false;
}

// Answers only standard device-to-host GET_DESCRIPTOR requests for string descriptors; any other
// request, or a string index above 3, returns "stall". The caller tests only whether the result is
// empty.
std::string Device::Control(const uint8_t* setup, uint8_t* data, int room, int* actual) {
  uint8_t type = setup[0], request = setup[1];
  uint16_t value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
  if (type != 0x80 || request != 6 || (value >> 8) != 3) {
    return "stall";
  }
  // Strings are written as UTF-16LE by pairing each char with a zero byte, so only ASCII comes out
  // right. The loop stops once n passes 252, so n reaches at most 254 and fits both d and the
  // length byte.
  uint8_t d[255];
  int n;
  int index = value & 0xFF;
  if (index == 0) {
    d[2] = 0x09;  // English (United States)
    d[3] = 0x04;
    n = 4;
  } else if (index <= 3) {
    const std::string& s =
        index == 1 ? config_.manufacturer : index == 2 ? config_.product : config_.serial;
    n = 2;
    for (char ch : s) {
      if (n > 252) break;
      d[n++] = static_cast<uint8_t>(ch);
      d[n++] = 0;
    }
  } else {
    return "stall";
  }
  // The length byte holds the full length even when room truncates the copy, so a client that
  // reads only the header learns the real size. Example: "ab" gives 6, 3, 'a', 0, 'b', 0.
  d[0] = static_cast<uint8_t>(n);
  d[1] = 3;
  n = std::min(n, room);
  memcpy(data, d, static_cast<size_t>(n));
  *actual = n;
  return "";
}

// Resolves the argument, refuses stale or unplugged nodes, then handles one usbdevfs request; each
// path ends in exactly one completion.
void Device::Ioctl(UMockdevIoctlClient* client, bool current, std::vector<uint8_t>* forHandler) {
  gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  GError* error = nullptr;
  UMockdevIoctlData* d = nullptr;
  // DISCARDURB carries the URB's address itself, not a struct to copy in, so it is not resolved
  // here. A failed resolve completes with EFAULT.
  if (_IOC_SIZE(request) != 0 && request != USBDEVFS_DISCARDURB) {
    d = umockdev_ioctl_data_resolve(arg, 0, _IOC_SIZE(request), &error);
    if (d == nullptr) {
      g_clear_error(&error);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return;
    }
  }
  // From here on every return goes through this, so the resolved argument is released once.
  auto complete = [&](long result, int err) {
    umockdev_ioctl_client_complete(client, result, err);
    if (d != nullptr) g_object_unref(d);
  };

  bool reap = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
  // On a stale node or while unplugged, only a reap that finds one of the client's completed URBs
  // is served, in keeping with REAP_AFTER_DISCONNECT.
  if ((!current || !present_) && !(reap && FindDone(client) != done_.end())) {
    complete(-1, ENODEV);
    return;
  }
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES:
      *reinterpret_cast<uint32_t*>(d->data) = USBDEVFS_CAP_BULK_CONTINUATION |
                                              USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                              USBDEVFS_CAP_ZERO_PACKET |
                                              USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
      complete(0, 0);
      return;
    case USBDEVFS_CLAIMINTERFACE:
      // Counts every attempt, failed ones too. claimErrno forces a failure, and a second claim by
      // the holder succeeds.
      counters_.claims++;
      if (config_.claimErrno) {
        complete(-1, config_.claimErrno);
      } else if (claimedBy_ != nullptr && claimedBy_ != client) {
        complete(-1, EBUSY);  // another open file (another process) holds the interface
      } else {
        SetClaim(client);
        complete(0, 0);
      }
      return;
    case USBDEVFS_RELEASEINTERFACE:
      // A release by a connection that does not hold the claim still succeeds and changes nothing.
      if (claimedBy_ == client) SetClaim(nullptr);
      complete(0, 0);
      return;
    case USBDEVFS_CLEAR_HALT:
      counters_.clearHalts++;
      complete(0, 0);
      return;
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_RESET:
    case USBDEVFS_RESETEP:
      complete(0, 0);
      return;
    case USBDEVFS_GETDRIVER:
      // Reports that no kernel driver is bound.
      complete(-1, ENODATA);
      return;
    case USBDEVFS_SUBMITURB: {
      auto u = std::make_unique<Urb>();
      // The URB record and the client are referenced so they stay valid until the reap.
      u->urb = static_cast<UMockdevIoctlData*>(g_object_ref(d));
      u->client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
      usbdevfs_urb* urb = u->record();
      if (urb->buffer_length > 0) {
        // The buffer is resolved through the URB's buffer pointer field, for buffer_length bytes.
        u->buffer = umockdev_ioctl_data_resolve(d, offsetof(usbdevfs_urb, buffer),
                                                static_cast<gsize>(urb->buffer_length), &error);
        if (u->buffer == nullptr) {
          g_clear_error(&error);
          complete(-1, EFAULT);
          return;
        }
      }
      // The first 8 bytes are the setup packet and the data stage follows. A control URB under 8
      // bytes falls through to EINVAL.
      if (urb->type == USBDEVFS_URB_TYPE_CONTROL && u->buffer != nullptr &&
          urb->buffer_length >= 8) {
        int actual = 0;
        bool stall = !Control(u->buffer->data, u->buffer->data + 8, urb->buffer_length - 8,
                              &actual).empty();
        Finish(std::move(u), stall ? -EPIPE : 0, stall ? 0 : actual);
      } else if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == 0x01) {
        if (TakeFault(out_, &Faults::error)) {
          Finish(std::move(u), -EPROTO, 0);
        } else if (TakeFault(out_, &Faults::stall)) {
          Finish(std::move(u), -EPIPE, 0);
        } else if (TakeFault(out_, &Faults::timeout)) {
          // A timeout parks the URB: it ends only by a discard or an unplug.
          parked_.push_back(std::move(u));
        } else {
          const uint8_t* bytes = u->buffer ? u->buffer->data : nullptr;
          size_t n = static_cast<size_t>(urb->buffer_length);
          if (handler_) {
            // With a handler the bytes skip outBytes_ and WaitOut's wake-up; OnIoctl calls the
            // handler once the lock is dropped. A 0-byte transfer leaves forHandler empty, so no
            // call is made.
            forHandler->assign(bytes, bytes + n);
          } else {
            outBytes_.insert(outBytes_.end(), bytes, bytes + n);
            outArrived_.notify_all();
          }
          outSizes_.push_back(n);
          counters_.outTransfers++;
          Finish(std::move(u), 0, static_cast<int>(n));
        }
      } else if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == 0x81) {
        if (TakeFault(in_, &Faults::error)) {
          Finish(std::move(u), -EPROTO, 0);
        } else if (TakeFault(in_, &Faults::stall)) {
          Finish(std::move(u), -EPIPE, 0);
        } else if (TakeFault(in_, &Faults::timeout)) {
          parked_.push_back(std::move(u));
        } else {
          inWait_.push_back(std::move(u));
          FeedIn();
        }
      } else {
        complete(-1, EINVAL);
        return;
      }
      // Submission succeeds even when the URB already finished; the transfer's own result comes at
      // the reap.
      complete(0, 0);
      return;
    }
    case USBDEVFS_DISCARDURB: {
      // The argument is the client's URB address itself.
      gulong address = *reinterpret_cast<gulong*>(arg->data);
      // Only still-pending URBs of the same client, matched by the client's URB address, can be
      // discarded; a completed one gives EINVAL.
      for (auto* queue : {&inWait_, &parked_}) {
        for (auto it = queue->begin(); it != queue->end(); ++it) {
          if ((*it)->client == client && (*it)->urb->client_addr == address) {
            std::unique_ptr<Urb> u = std::move(*it);
            queue->erase(it);
            counters_.discarded++;
            // A discarded URB still has to be reaped, with status -ENOENT.
            Finish(std::move(u), -ENOENT, 0);
            complete(0, 0);
            return;
          }
        }
      }
      complete(-1, EINVAL);
      return;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      // Every open file polls the same node, so one may be woken by another's transfers;
      // it reaps only its own.
      auto it = FindDone(client);
      if (it == done_.end()) {
        // Both reap forms return at once, so a blocking reap also gets EAGAIN when nothing is
        // done.
        complete(-1, EAGAIN);
        return;
      }
      std::unique_ptr<Urb> u = std::move(*it);
      done_.erase(it);
      SyncPoll();
      // Hands the client its own URB pointer back; umockdev copies status, length and
      // data into the client's memory.
      umockdev_ioctl_data_set_ptr(d, 0, u->urb);
      complete(0, 0);
      return;
    }
    default:
      // Any request not handled here fails with ENOTTY.
      complete(-1, ENOTTY);
      return;
  }
}

// Enumerates the device as new: a new devnum and node, a fresh pty and a cleared claim. On failure
// present_ stays false.
bool Device::Plug(const UsbDeviceConfig& config, std::string* error) {
  // Called with the emulator's lock held.
  config_ = config;
  int devnum = owner_->nextDevnum++;
  char text[64];
  // The slot fixes the sysfs path, so a replug reuses it; only the devnum and node change.
  snprintf(text, sizeof text, "/devices/pci0000:00/0000:00:14.0/usb1/1-%d", slot_);
  sysPath_ = std::string("/sys") + text;
  std::string sysRel = text;
  snprintf(text, sizeof text, "%03d", devnum);
  std::string num = text;
  node_ = "/dev/bus/usb/001/" + num;
  char ids[32];
  snprintf(ids, sizeof ids, "%04x", config.vendorId);
  std::string vendor = ids;
  snprintf(ids, sizeof ids, "%04x", config.productId);
  std::string productText = ids;
  snprintf(ids, sizeof ids, "%d", slot_);
  std::string port = ids;

  // One umockdev record of path, node, properties, attributes and descriptors; speed is 480 when
  // maxPacket is at least 512, else 12.
  std::string record = "P: " + sysRel + "\n" + "N: bus/usb/001/" + num + "\n" +
                       "E: DEVNAME=" + node_ + "\n" + "E: DEVTYPE=usb_device\n" +
                       "E: SUBSYSTEM=usb\n" + "E: BUSNUM=001\n" + "E: DEVNUM=" + num + "\n" +
                       "E: PRODUCT=" + vendor + "/" + productText + "/100\n" +
                       "A: busnum=1\n" + "A: devnum=" + std::to_string(devnum) + "\n" +
                       "A: speed=" + (config.maxPacket >= 512 ? "480" : "12") + "\n" +
                       "A: idVendor=" + vendor + "\n" + "A: idProduct=" + productText + "\n" +
                       "A: serial=" + config.serial + "\n" + "A: bConfigurationValue=1\n" +
                       "A: bNumConfigurations=1\n" + "A: devpath=" + port + "\n" +
                       "H: descriptors=" + Descriptors(config) + "\n";
  GError* gerror = nullptr;
  if (!umockdev_testbed_add_from_string(owner_->testbed, record.c_str(), &gerror)) {
    *error = std::string("cannot add the device: ") + (gerror ? gerror->message : "?");
    g_clear_error(&gerror);
    return false;
  }
  gchar* root = umockdev_testbed_get_root_dir(owner_->testbed);
  std::string file = std::string(root) + node_;
  g_free(root);
  char ptyName[256];
  if (openpty(&master_, &slave_, ptyName, nullptr, nullptr) != 0) {
    *error = std::string("openpty: ") + strerror(errno);
    return false;
  }
  // Output starts stopped so the new node reports nothing reapable, and writable_ ends false to
  // match.
  writable_ = true;
  SetFlow(false);
  writable_ = false;
  // The node the test bed created is replaced by a symlink to the pty slave.
  if (unlink(file.c_str()) != 0 || symlink(ptyName, file.c_str()) != 0) {
    *error = "cannot point " + file + " at the pty: " + strerror(errno);
    return false;
  }
  if (!umockdev_testbed_attach_ioctl(owner_->testbed, node_.c_str(), owner_->handler, &gerror)) {
    *error = std::string("cannot attach the ioctl handler: ") + (gerror ? gerror->message : "?");
    g_clear_error(&gerror);
    return false;
  }
  present_ = true;
  SetClaim(nullptr);
  // The add uevent goes out only after the node and handler are in place.
  umockdev_testbed_uevent(owner_->testbed, sysPath_.c_str(), "add");
  return true;
}

// Pending URBs end in done_ with -ENODEV, and URBs already in done_ stay, so clients can still
// reap them. outBytes_, outSizes_, counters and the handler survive; inBytes_ and injected faults
// are cleared.
void Device::UnplugLocked() {
  present_ = false;
  // Pending transfers end as they do when a device goes away.
  for (auto* queue : {&inWait_, &parked_}) {
    while (!queue->empty()) {
      std::unique_ptr<Urb> u = std::move(queue->front());
      queue->pop_front();
      Finish(std::move(u), -ENODEV, 0);
    }
  }
  // Hanging up the pty makes the client's poll report an error on the node.
  if (master_ >= 0) {
    close(master_);
    master_ = -1;
  }
  umockdev_testbed_uevent(owner_->testbed, sysPath_.c_str(), "remove");
  umockdev_testbed_remove_device(owner_->testbed, sysPath_.c_str());
  oldNodes_.push_back(node_);
  inBytes_.clear();
  in_ = Faults();
  out_ = Faults();
}

bool Device::Unplug() {
  std::lock_guard<std::mutex> lock(owner_->mutex);
  // Returns false and does nothing when already unplugged.
  if (!present_) return false;
  UnplugLocked();
  return true;
}

bool Device::Replug(const UsbDeviceConfig& config, std::string* error) {
  std::lock_guard<std::mutex> lock(owner_->mutex);
  if (present_) UnplugLocked();
  // The old slave stays open until the device object goes: URBs of the old node may
  // still wait to be reaped, and their poll readiness lives on it.
  std::string ignored;
  // Plug writes its error text unconditionally, so a null error is redirected.
  return Plug(config, error ? error : &ignored);
}

bool Device::Present() {
  std::lock_guard<std::mutex> lock(owner_->mutex);
  return present_;
}

void Device::SendIn(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(owner_->mutex);
  // Bytes sent while unplugged are kept and go to IN URBs after the next plug, which does not
  // clear them.
  inBytes_.insert(inBytes_.end(), data, data + length);
  FeedIn();
}

std::vector<uint8_t> Device::TakeOut() {
  std::lock_guard<std::mutex> lock(owner_->mutex);
  std::vector<uint8_t> bytes;
  bytes.swap(outBytes_);
  return bytes;
}

std::vector<uint8_t> Device::WaitOut(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(owner_->mutex);
  // Returns on the timeout with whatever arrived, possibly less than count, and always drains all
  // of outBytes_, possibly more than count.
  outArrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [&] { return outBytes_.size() >= count; });
  std::vector<uint8_t> bytes;
  bytes.swap(outBytes_);
  return bytes;
}

std::vector<size_t> Device::OutTransferSizes() {
  std::lock_guard<std::mutex> lock(owner_->mutex);
  return outSizes_;
}

void Device::SetOutHandler(std::function<void(const uint8_t*, size_t)> handler) {
  std::lock_guard<std::mutex> lock(owner_->mutex);
  // An empty function turns buffering into outBytes_ back on for later transfers.
  handler_ = std::move(handler);
}

void Device::InjectError(Direction direction, int count) {
  std::lock_guard<std::mutex> lock(owner_->mutex);
  (direction == Direction::In ? in_ : out_).error += count;
}

void Device::InjectStall(Direction direction, int count) {
  std::lock_guard<std::mutex> lock(owner_->mutex);
  (direction == Direction::In ? in_ : out_).stall += count;
}

void Device::InjectTimeout(Direction direction, int count) {
  std::lock_guard<std::mutex> lock(owner_->mutex);
  (direction == Direction::In ? in_ : out_).timeout += count;
}

UsbCounters Device::Counters() {
  std::lock_guard<std::mutex> lock(owner_->mutex);
  return counters_;
}

UsbDeviceConfig Device::Config() {
  std::lock_guard<std::mutex> lock(owner_->mutex);
  return config_;
}

// ---- Emulator ----

Emulator::~Emulator() {
  {
    // Every current and old node is detached first, so no ioctl can reach a device being
    // destroyed.
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& device : devices_) {
      umockdev_testbed_detach_ioctl(testbed, device->Node().c_str(), nullptr);
      for (const auto& old : device->OldNodes()) {
        umockdev_testbed_detach_ioctl(testbed, old.c_str(), nullptr);
      }
    }
  }
  devices_.clear();
  hidDevices_.clear();
  // Closes both ends of each pty from AddPtyNode, including the master returned to the caller.
  for (int fd : ptyFds_) close(fd);
  if (handler != nullptr) g_object_unref(handler);
  if (testbed != nullptr) g_object_unref(testbed);
}

gboolean Emulator::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto* emulator = static_cast<Emulator*>(self);
  // The node name picks the device; if several own it the last one wins, and a node owned by none
  // gets ENODEV.
  std::string node = umockdev_ioctl_client_get_devnode(client);
  std::function<void(const uint8_t*, size_t)> handler;
  std::vector<uint8_t> bytes;
  {
    std::lock_guard<std::mutex> lock(emulator->mutex);
    Device* device = nullptr;
    for (auto& d : emulator->devices_) {
      if (d->OwnsNode(node)) device = d.get();
    }
    if (device == nullptr) {
      umockdev_ioctl_client_complete(client, -1, ENODEV);
      return TRUE;
    }
    bytes.clear();
    // current tells Ioctl whether the node is the latest one or a stale one from an earlier plug.
    device->Ioctl(client, node == device->Node(), &bytes);
    if (!bytes.empty()) {
      // The handler is copied under the lock, so a SetOutHandler meanwhile cannot change it
      // mid-call.
      handler = device->HandlerCopy();
    }
  }
  // Runs without the lock, so the handler may call this device's methods, such as SendIn.
  if (handler) handler(bytes.data(), bytes.size());
  return TRUE;
}

void Emulator::OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto* emulator = static_cast<Emulator*>(self);
  std::lock_guard<std::mutex> lock(emulator->mutex);
  // Every device forgets the connection, dropping its claims and URBs.
  for (auto& d : emulator->devices_) d->Forget(client);
}

bool Emulator::Init(std::string* error) {
  // The test bed is created before the preload check; on failure the destructor releases it.
  testbed = umockdev_testbed_new();
  if (testbed == nullptr) {
    *error = "cannot create the umockdev test bed";
    return false;
  }
  if (!umockdev_in_mock_environment()) {
    *error = "umockdev's preload library is not loaded (run with "
             "LD_PRELOAD=libumockdev-preload.so.0 or under umockdev-wrapper)";
    return false;
  }
  handler = umockdev_ioctl_base_new();
  // Both signals carry this Emulator as user data, so it must outlive the handler object; the
  // destructor releases that object last but one.
  g_signal_connect(handler, "handle-ioctl", G_CALLBACK(OnIoctl), this);
  g_signal_connect(handler, "client-vanished", G_CALLBACK(OnVanished), this);
  return true;
}

UsbDevice* Emulator::AddDevice(const UsbDeviceConfig& config, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  std::lock_guard<std::mutex> lock(mutex);
  // Slots count from 1 in adding order; a failed Plug still uses up a devnum.
  auto device = std::make_unique<Device>(this, static_cast<int>(devices_.size()) + 1);
  if (!device->Plug(config, error)) {
    return nullptr;
  }
  devices_.push_back(std::move(device));
  return devices_.back().get();
}

HidDevice* Emulator::AddHidDevice(const HidDeviceConfig& config, std::string* error) {
  std::string ignored;
  std::lock_guard<std::mutex> lock(mutex);
  // HID devices are indexed from 0, separately from the USB slots.
  auto device = CreateHidDevice(testbed, static_cast<int>(hidDevices_.size()), config, error ? error : &ignored);
  if (!device) return nullptr;
  hidDevices_.push_back(std::move(device));
  return hidDevices_.back().get();
}

int Emulator::AddPtyNode(const std::string& devPath, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  std::lock_guard<std::mutex> lock(mutex);
  int master = -1, slave = -1;
  char ptyName[256];
  termios raw = {};
  // The pty starts in raw mode, so bytes pass unchanged.
  cfmakeraw(&raw);
  if (openpty(&master, &slave, ptyName, &raw, nullptr) != 0) {
    *error = std::string("openpty: ") + strerror(errno);
    return -1;
  }
  gchar* root = umockdev_testbed_get_root_dir(testbed);
  std::string file = std::string(root) + devPath;
  g_free(root);
  // Missing parent directories of devPath inside the test bed are created first.
  std::string dir = file.substr(0, file.rfind('/'));
  g_mkdir_with_parents(dir.c_str(), 0755);
  if (symlink(ptyName, file.c_str()) != 0) {
    *error = "cannot create " + file + ": " + strerror(errno);
    close(master);
    close(slave);
    return -1;
  }
  // The slave stays open here so the pty keeps its settings while nobody else has it open.
  ptyFds_.push_back(master);
  ptyFds_.push_back(slave);
  // Returns the master for the test to read and write; the emulator still owns it and closes it on
  // destruction.
  return master;
}

}  // namespace

std::unique_ptr<UsbEmulator> UsbEmulator::Create(std::string* error) {
  std::string ignored;
  auto emulator = std::make_unique<Emulator>();
  // Only an initialised emulator is returned; otherwise the error text explains and the result is
  // null.
  if (!emulator->Init(error ? error : &ignored)) {
    return nullptr;
  }
  return emulator;
}

}  // namespace qwemu
