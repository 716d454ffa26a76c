// The USB handle through real libusb on emulated devices.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "UsbEmuFixture.h"
#include "aStream.h"
#include "aStreamUSB.h"
#include "qwusb.h"
#include "qwusb_internal.h"

namespace {

using qwemu::Direction;

class Usb : public UsbEmuTest {
 protected:
  void TearDown() override {
    // Close comes before destroy. Quarkwire_libusb_exit runs after every test, whether or not a
    // handle was opened.
    if (handle != nullptr) {
      qwusb_close_quarkwire_device(handle);
      qwusb_destroy(&handle);
    }
    Quarkwire_libusb_exit();
  }

  aErr Open(const char* serial) {
    // The handle is created on the first Open only; a later Open reuses it.
    if (handle == nullptr) handle = qwusb_create_usb(QWUSB_KIND_LIBUSB);
    return qwusb_open_quarkwire_device(handle, serial);
  }

  aErr Get(uint8_t* byte) { return qwusb_get_from_device(handle, byte); }

  qwusb* handle = nullptr;
};

TEST_F(Usb, OpensOnlyAnExactSerialOfAFamilyDevice) {
  Add("0000abcd");
  Add("0000EEEE", 0x8001);
  Add("00007FFF", 0x7FFF);
  struct Row {
    const char* serial;
    aErr result;
  } rows[] = {
      {"0000ABCD", aErrNotFound},  // only the lower-case string exists
      {"0000abc", aErrNotFound},
      {"0000EEEE", aErrNotFound},  // product 0x8001 is not a family device
      {"00007FFF", aErrNone},
  };
  for (const Row& row : rows) {
    qwusb* h = qwusb_create_usb(QWUSB_KIND_LIBUSB);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qwusb_open_quarkwire_device(h, row.serial), row.result) << row.serial;
    // A failed open leaves the handle in CREATED. Closing a handle that never opened returns
    // aErrMode.
    EXPECT_EQ(qwusb_get_state(h), row.result == aErrNone ? QWUSB_STATE_READY : QWUSB_STATE_CREATED)
        << row.serial;
    EXPECT_EQ(qwusb_close_quarkwire_device(h), row.result == aErrNone ? aErrNone : aErrMode);
    qwusb_destroy(&h);
    EXPECT_EQ(h, nullptr);
  }

  qwusb* kernel = qwusb_create_usb(QWUSB_KIND_KERNEL);
  // A kernel-kind handle refuses the libusb open with aErrMode.
  EXPECT_EQ(qwusb_open_quarkwire_USBlib_device(kernel, "00007FFF"), aErrMode);
  qwusb_destroy(&kernel);
  EXPECT_EQ(qwusb_destroy(nullptr), aErrParam);
}

TEST_F(Usb, ClaimFailureClosesTheDevice) {
  qwemu::UsbDeviceConfig config;
  config.serial = "00000B5Y";
  // EBUSY from the claim makes Open return aErrBusy and leaves the handle CLOSED, not CREATED. A
  // read then reports aErrConnection.
  config.claimErrno = EBUSY;
  std::string error;
  ASSERT_NE(emu->AddDevice(config, &error), nullptr) << error;
  EXPECT_EQ(Open("00000B5Y"), aErrBusy);
  EXPECT_EQ(qwusb_get_state(handle), QWUSB_STATE_CLOSED);
  uint8_t byte;
  EXPECT_EQ(Get(&byte), aErrConnection);
}

// Like the kernel, the bus lets one open file hold the interface; another open is refused
// without disturbing the holder's transfers, and succeeds once the holder has closed.
TEST_F(Usb, ASecondOpenIsBusyWhileTheFirstHoldsTheDevice) {
  qwemu::UsbDevice* device = Add("0000ABCD");
  ASSERT_EQ(Open("0000ABCD"), aErrNone);
  qwusb* second = qwusb_create_usb(QWUSB_KIND_LIBUSB);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(qwusb_open_quarkwire_device(second, "0000ABCD"), aErrBusy);
  const uint8_t bytes[3] = {1, 2, 3};
  device->SendIn(bytes, sizeof bytes);
  for (uint8_t want : bytes) {
    uint8_t byte = 0;
    ASSERT_EQ(Get(&byte), aErrNone);
    EXPECT_EQ(byte, want);
  }
  EXPECT_EQ(qwusb_close_quarkwire_device(handle), aErrNone);
  EXPECT_EQ(qwusb_open_quarkwire_device(second, "0000ABCD"), aErrNone);
  device->SendIn(bytes, 1);
  uint8_t byte = 0;
  // The second handle opens only after the first has closed, and it then receives the device's
  // bytes.
  EXPECT_EQ(qwusb_get_from_device(second, &byte), aErrNone);
  EXPECT_EQ(byte, 1);
  qwusb_close_quarkwire_device(second);
  qwusb_destroy(&second);
}

TEST_F(Usb, MovesBytesInChunksThatNeedNoZeroLengthPacket) {
  qwemu::UsbDevice* device = Add("0000ABCD");
  ASSERT_EQ(Open("0000ABCD"), aErrNone);
  // The bulk out endpoint reports a 512-byte maximum packet.
  EXPECT_EQ(qwusb_get_out_max_packet(handle), 512);

  std::vector<uint8_t> data(1500);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(qwusb_write_to_device(handle, data.data(), 512), aErrNone);
  // A 512-byte write goes out as 511 and 1, so no transfer is an exact multiple of the maximum
  // packet.
  EXPECT_EQ(device->OutTransferSizes(), (std::vector<size_t>{511, 1}));
  // The device must receive all 1500 bytes, in order, across both writes.
  ASSERT_EQ(qwusb_write_to_device(handle, data.data() + 512, 988), aErrNone);
  EXPECT_EQ(device->WaitOut(1500, 2000), data);

  device->SendIn(data);
  std::vector<uint8_t> got;
  // Each Get yields one byte, so 1500 calls drain the data sent in.
  for (size_t i = 0; i < data.size(); i++) {
    uint8_t byte = 0;
    ASSERT_EQ(Get(&byte), aErrNone) << i;
    got.push_back(byte);
  }
  EXPECT_EQ(got, data);
}

TEST_F(Usb, HidesFourConsecutiveErrorsAndFailsOnTheFifth) {
  qwemu::UsbDevice* device = Add("0000ABCD");
  ASSERT_EQ(Open("0000ABCD"), aErrNone);
  uint8_t byte = 0;

  // Errors spaced by successes never fail the handle.
  for (int round = 0; round < 3; round++) {
    device->InjectError(Direction::In, 4);
    // Each of four injected errors shows up as aErrNotReady. The state stays READY, and the
    // success that follows restarts the count.
    for (int i = 0; i < 4; i++) EXPECT_EQ(Get(&byte), aErrNotReady) << round << "/" << i;
    EXPECT_EQ(qwusb_get_state(handle), QWUSB_STATE_READY);
    const uint8_t one = static_cast<uint8_t>(0x40 + round);
    device->SendIn(&one, 1);
    ASSERT_EQ(Get(&byte), aErrNone);
    EXPECT_EQ(byte, one);
  }

  device->InjectError(Direction::In, 5);
  for (int i = 0; i < 4; i++) EXPECT_EQ(Get(&byte), aErrNotReady);
  // The fifth error in a row fails the handle. After that both directions report aErrIO, even with
  // data waiting.
  EXPECT_EQ(Get(&byte), aErrIO);
  EXPECT_EQ(qwusb_get_state(handle), QWUSB_STATE_FAILED);
  const uint8_t late = 1;
  device->SendIn(&late, 1);
  EXPECT_EQ(Get(&byte), aErrIO);
  EXPECT_EQ(qwusb_write_to_device(handle, &late, 1), aErrIO);
}

TEST_F(Usb, StallsClearTheHaltAndTimeOutsAreRetried) {
  qwemu::UsbDevice* device = Add("0000ABCD");
  ASSERT_EQ(Open("0000ABCD"), aErrNone);
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5};

  device->InjectStall(Direction::Out, 1);
  // A stalled out transfer is cleared with one clear-halt, and the write still succeeds.
  EXPECT_EQ(qwusb_write_to_device(handle, data.data(), data.size()), aErrNone);
  EXPECT_EQ(device->Counters().clearHalts, 1);
  device->InjectTimeout(Direction::Out, 1);
  EXPECT_EQ(qwusb_write_to_device(handle, data.data(), data.size()), aErrNone);
  // After a time-out one transfer is counted as discarded. Still, each payload arrives exactly
  // once, as `twice` checks.
  EXPECT_EQ(device->Counters().discarded, 1);
  std::vector<uint8_t> twice = data;
  twice.insert(twice.end(), data.begin(), data.end());
  EXPECT_EQ(device->WaitOut(10, 2000), twice);

  // Ten failed transfers in a row give up with the bytes unsent.
  device->InjectError(Direction::Out, 10);
  EXPECT_EQ(qwusb_write_to_device(handle, data.data(), data.size()), aErrWrite);
  EXPECT_TRUE(device->TakeOut().empty());

  uint8_t byte = 0;
  device->InjectStall(Direction::In, 1);
  // A stalled in transfer reads as aErrNotReady and costs a second clear-halt. The next read gets
  // the first byte.
  EXPECT_EQ(Get(&byte), aErrNotReady);
  EXPECT_EQ(device->Counters().clearHalts, 2);
  device->SendIn(data);
  EXPECT_EQ(Get(&byte), aErrNone);
  EXPECT_EQ(byte, 1);

  // A read that finds nothing waits for the read time-out, then reports no byte.
  for (int i = 0; i < 4; i++) ASSERT_EQ(Get(&byte), aErrNone);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Get(&byte), aErrNotReady);
  // The empty read returns only after at least 900 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST_F(Usb, UnplugFailsTheHandleAndTheModuleComesBackAsANewDevice) {
  qwemu::UsbDevice* device = Add("0000ABCD");
  ASSERT_EQ(Open("0000ABCD"), aErrNone);
  ASSERT_TRUE(device->Unplug());
  uint8_t byte = 0;
  // An unplug fails the handle after the same four aErrNotReady results as the injected errors.
  for (int i = 0; i < 4; i++) EXPECT_EQ(Get(&byte), aErrNotReady) << i;
  EXPECT_EQ(Get(&byte), aErrIO);
  EXPECT_EQ(qwusb_get_state(handle), QWUSB_STATE_FAILED);
  qwusb_close_quarkwire_device(handle);
  qwusb_destroy(&handle);

  qwemu::UsbDeviceConfig config = device->Config();
  std::string error;
  ASSERT_TRUE(device->Replug(config, &error)) << error;
  // The re-enumerated device may take time to appear, so the open is retried. The handle is
  // created only once, on the first try.
  ASSERT_TRUE(Eventually([&] {
    if (handle == nullptr) handle = qwusb_create_usb(QWUSB_KIND_LIBUSB);
    return qwusb_open_quarkwire_device(handle, "0000ABCD") == aErrNone;
  })) << "the re-enumerated device never became available";
  const uint8_t hello[] = {0x04, 0x00};
  EXPECT_EQ(qwusb_write_to_device(handle, hello, 2), aErrNone);
  EXPECT_EQ(device->WaitOut(2, 2000), std::vector<uint8_t>(hello, hello + 2));
}

TEST_F(Usb, StreamPrefersTheKernelNodeWhenItExists) {
  qwemu::UsbDevice* device = Add("0000ABCD");
  aStream* stream = nullptr;
  // The serial is given as the number 0x0000ABCD and matches the device with serial string
  // "0000ABCD". With no node present, the stream reaches the emulated device.
  ASSERT_EQ(aStream_CreateUSB(0x0000ABCD, &stream), aErrNone);
  const uint8_t packet[2] = {0x04, 0x00};
  ASSERT_EQ(aStream_Write(stream, packet, 2), aErrNone);
  EXPECT_EQ(device->WaitOut(2, 2000), std::vector<uint8_t>(packet, packet + 2));
  device->SendIn(std::vector<uint8_t>{0x05, 0x01, 0x07});
  uint8_t in[3] = {};
  ASSERT_EQ(aStream_Read(stream, in, 3), aErrNone);
  EXPECT_EQ(in[2], 0x07);
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);

  // A zero serial is refused with aErrParam. An unknown serial gives aErrNotFound and a null
  // stream.
  EXPECT_EQ(aStream_CreateUSB(0, &stream), aErrParam);
  EXPECT_EQ(aStream_CreateUSB(0x12345678, &stream), aErrNotFound);
  EXPECT_EQ(stream, nullptr);

  // With the driver's node present the same module is reached through the node.
  std::string error;
  // A pty at the driver's node path makes qwusb_is_kernel_driver_installed report true for this
  // serial.
  int node = emu->AddPtyNode("/dev/quarkwire.0000ABCD", &error);
  ASSERT_GE(node, 0) << error;
  ASSERT_TRUE(qwusb_is_kernel_driver_installed(0x0000ABCD));
  ASSERT_EQ(aStream_CreateUSB(0x0000ABCD, &stream), aErrNone);
  ASSERT_EQ(aStream_Write(stream, packet, 2), aErrNone);
  uint8_t got[2] = {};
  ASSERT_EQ(read(node, got, 2), 2);
  EXPECT_EQ(got[0], 0x04);
  // The packet went to the node, and nothing reached the emulated device.
  EXPECT_TRUE(device->TakeOut().empty());
  ASSERT_EQ(write(node, "\x09", 1), 1);
  uint8_t byte = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  aErr err;
  // Poll for up to 3 s until the byte written into the node arrives.
  while ((err = aStream_Read(stream, &byte, 1)) == aErrNotReady &&
         std::chrono::steady_clock::now() < end) {
  }
  ASSERT_EQ(err, aErrNone);
  EXPECT_EQ(byte, 0x09);
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

}  // namespace
