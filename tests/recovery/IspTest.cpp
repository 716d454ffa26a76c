// The serial ISP client against qwsim's LPC boot-loader module on a pty, at the line speed
// and flash timing of a real part; and the simulator checked against Debian's lpc21isp.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "BootSimFixture.h"
#include "LpcImage.h"
#include "LpcProgrammer.h"
#include "NXPSerialClass.h"
#include "QwsimHarness.h"
#include "RunProcess.h"

using namespace qwtest;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bootableImage(size_t size, unsigned seed) { return lpcBootableImage(size, seed); }

class Isp : public BootSimTest {
 protected:
  // Starts qwsim with one LPC module; `boot` adds to or overrides the boot configuration.
  void start(json boot = json::object()) {
    json b = {{"chip", "lpc"}, {"device_id", {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u}},
              {"flash_file", dir + "/flash.bin"}};
    b.update(boot);
    startBoot(b, "40F5849A");
  }

  json report() { return bootReport(); }

  void connectAndSync(NXPSerialClass& isp, unsigned baud = 115200) {
    ASSERT_EQ(isp.Connect(port.c_str(), baud), aErrNone);
    ASSERT_EQ(isp.Sync(), aErrNone);
  }

  static double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
};

}  // namespace

TEST_F(Isp, SynchronisesAndReadsTheChipsIdentity) {
  start({{"part_id", 0x26113F37}, {"boot_version", {5, 2}}});
  NXPSerialClass isp;
  connectAndSync(isp);
  long part = 0;
  unsigned char major = 0, minor = 0;
  EXPECT_EQ(isp.GetPartNumber(&part), aErrNone);
  EXPECT_EQ(part, 0x26113F37);
  EXPECT_EQ(isp.GetBootLoaderVersion(&major, &minor), aErrNone);
  EXPECT_EQ(major, 5);
  EXPECT_EQ(minor, 2);
  ASSERT_EQ(isp.GetDeviceID(), aErrNone);
  EXPECT_EQ(isp.deviceID[0], 0x11111111u);
  EXPECT_EQ(isp.deviceID[3], 0x44444444u);
}

// A chip that does not answer, or answers the identifier query with an error, gives no
// fingerprint: never a success with zeros.
TEST_F(Isp, SilentChipGivesNoFingerprint) {
  start({{"faults", {{"silent", true}}}});
  NXPSerialClass isp;
  ASSERT_EQ(isp.Connect(port.c_str(), 115200), aErrNone);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_NE(isp.Sync(), aErrNone);
  isp.deviceID[0] = 0xDEAD;
  EXPECT_EQ(isp.GetDeviceID(), aErrIO);
  EXPECT_EQ(isp.deviceID[0], 0u);
  EXPECT_LT(seconds(t0), 10.0);
}

TEST_F(Isp, RamRoundTripWithEchoOnAndOffAndResends) {
  start({{"faults", {{"resend_writes", 2}, {"bad_read_checksums", 1}}}});
  NXPSerialClass isp;
  connectAndSync(isp);
  Bytes data = bootableImage(1904, 3);  // 42 lines: three checksum blocks
  for (bool echo : {true, false}) {
    ASSERT_EQ(isp.SetEcho(echo), aErrNone);
    EXPECT_EQ(isp.echo, echo);
    ASSERT_EQ(isp.Write(0x10001000, static_cast<unsigned>(data.size()), data.data()), aErrNone) << echo;
    Bytes back(data.size(), 0);
    ASSERT_EQ(isp.Read(0x10001000, static_cast<unsigned>(back.size()), back.data()), aErrNone) << echo;
    EXPECT_EQ(back, data) << echo;
  }
  json r = report();
  EXPECT_EQ(r["resends_asked"], 2);
}

TEST_F(Isp, ThirdResendEndsTheWrite) {
  start({{"faults", {{"resend_writes", 3}}}});
  NXPSerialClass isp;
  connectAndSync(isp);
  Bytes data(92, 0x42);
  EXPECT_EQ(isp.Write(0x10001000, 92, data.data()), aErrTimeout);
}

// Erasing every sector takes seconds at the part's flash timing; the answer is waited for.
TEST_F(Isp, ProgramsFlashAndRunsIt) {
  start({{"erase_ms", 100}});
  NXPSerialClass isp;
  connectAndSync(isp);
  ASSERT_EQ(isp.SetEcho(false), aErrNone);
  Bytes code = bootableImage(4096 + 512, 9);
  EXPECT_EQ(isp.Prepare(0, 29), aErrNone);
  EXPECT_EQ(isp.Erase(0, 29), aErrParam) << "erase needs the unlock first";
  ASSERT_EQ(isp.Unlock(), aErrNone);
  ASSERT_EQ(isp.Prepare(0, 29), aErrNone);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(isp.Erase(0, 29), aErrNone);
  EXPECT_GT(seconds(t0), 2.9);
  EXPECT_EQ(isp.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam) << "copy needs a prepare";
  for (size_t at = 0; at < code.size(); at += 4096) {
    unsigned n = static_cast<unsigned>(std::min<size_t>(4096, code.size() - at));
    ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, n, code.data() + at), aErrNone);
    ASSERT_EQ(isp.Prepare(NXPSerialClass::SectorFromAddress(static_cast<unsigned>(at)),
                          NXPSerialClass::SectorFromAddress(static_cast<unsigned>(at + n - 1))),
              aErrNone);
    ASSERT_EQ(isp.CopyToFlash(static_cast<unsigned>(at), NXPSerialClass::WRITE_ADDRESS, NXPSerialClass::CopyLength(n)),
              aErrNone);
  }
  Bytes back(code.size());
  ASSERT_EQ(isp.Read(0, static_cast<unsigned>(back.size()), back.data()), aErrNone);
  EXPECT_EQ(back, code);
  ASSERT_EQ(isp.SetEcho(true), aErrNone);
  EXPECT_EQ(isp.ExecuteFrom(0), aErrNone);
  json r = report();
  EXPECT_EQ(r["state"], "running");
  EXPECT_EQ(r["sectors_erased"], 30);
  Bytes flash;
  std::string f = readFile(dir + "/flash.bin");
  EXPECT_EQ(Bytes(f.begin(), f.begin() + static_cast<long>(code.size())), code);
}

// The rate changes through the boot loader on the synchronised line; a host that only
// reopens its port at another rate is not heard.
TEST_F(Isp, ChangesTheLineRate) {
  start();
  NXPSerialClass isp;
  connectAndSync(isp);
  ASSERT_EQ(isp.ChangeBaudRate(port.c_str(), 57600), aErrNone);
  EXPECT_EQ(isp.baudRate, 57600u);
  ASSERT_EQ(isp.GetDeviceID(), aErrNone);
  EXPECT_EQ(isp.deviceID[1], 0x22222222u);
  ASSERT_EQ(isp.Connect(port.c_str(), 115200), aErrNone);
  EXPECT_EQ(isp.GetDeviceID(), aErrIO);
  EXPECT_GT(report()["bytes_lost"].get<int>(), 0);
}

TEST_F(Isp, ReadProtectedChipRefusesReads) {
  start({{"crp", 1}});
  NXPSerialClass isp;
  connectAndSync(isp);
  Bytes back(64);
  EXPECT_EQ(isp.Read(0, 64, back.data()), aErrParam);
  EXPECT_EQ(isp.GetDeviceID(), aErrNone);
}

// A line that goes dead, or a port that vanishes, ends a transfer with an error in bounded
// time.
TEST_F(Isp, LineLossEndsTheTransfer) {
  for (const char* fault : {"drop_after", "hangup_after"}) {
    start({{"faults", {{fault, 600}}}});
    NXPSerialClass isp;
    connectAndSync(isp);
    Bytes data(4096, 0x33);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_NE(isp.Write(NXPSerialClass::WRITE_ADDRESS, 4096, data.data()), aErrNone) << fault;
    EXPECT_LT(seconds(t0), 10.0) << fault;
    isp.Disconnect();
    sim.reset();
  }
}

// Debian's lpc21isp programs an image into the simulator; the same bytes read back through
// the client.
TEST_F(Isp, Lpc21ispProgramsTheSimulator) {
  start({{"erase_ms", 20}});
  Bytes image = bootableImage(10000, 21);
  std::string file = dir + "/image.bin";
  writeFile(file, std::string(image.begin(), image.end()));
  ProcessResult r = RunProcess({"lpc21isp", "-bin", "-verify", "-donotstart", file, port, "115200", "14746"}, 60000);
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  NXPSerialClass isp;
  ASSERT_EQ(isp.Connect(port.c_str(), 115200), aErrNone);
  Bytes back(10000);
  ASSERT_EQ(isp.Read(0, 10000, back.data()), aErrNone);
  EXPECT_EQ(back, image);
}

TEST(LpcProgrammerCheck, RefusesImagesThatCannotBeWrittenWhole) {
  Bytes good = bootableImage(600, 5);
  Bytes wrongKey = good;
  wrongKey[20] ^= 0x5A;  // word 5 is part of the checksum
  struct Row {
    const char* name;
    std::vector<LpcPiece> pieces;
    bool ok;
  } rows[] = {
      {"valid", {{0, good}, {0x10000, Bytes(100, 1)}}, true},
      {"no pieces", {}, false},
      {"empty piece", {{0, good}, {0x1000, {}}}, false},
      {"misaligned", {{0, good}, {0x1080, Bytes(8, 1)}}, false},
      {"past the end of flash", {{0, good}, {0x7F000, Bytes(4097, 1)}}, false},
      {"padded copies overlap", {{0, good}, {0x200, Bytes(8, 1)}}, false},
      {"no vector table", {{0x1000, good}}, false},
      {"wrong key", {{0, wrongKey}}, false},
  };
  for (const Row& row : rows) {
    std::string why;
    EXPECT_EQ(LpcProgrammer::Check(row.pieces, &why), row.ok) << row.name;
    EXPECT_EQ(why.empty(), row.ok) << row.name << ": " << why;
  }
}

// Pieces of any length land whole: padded with 0xFF (never stale RAM), with every sector a
// copy touches prepared, even across the 4 KB / 32 KB sector boundary. Of the old flash,
// only the sectors that held something are erased, and nothing of it is left.
TEST_F(Isp, ProgrammerWritesEveryPieceAndStartsIt) {
  std::string old(0x80000, '\xFF');
  for (uint32_t at : {0x0u, 0x2000u, 0x58000u + 0x7FFCu}) old.replace(at, 4, "old!");
  writeFile(dir + "/old.bin", old);
  start({{"erase_ms", 10}, {"flash_image", dir + "/old.bin"}});
  NXPSerialClass isp;
  connectAndSync(isp);
  std::vector<LpcPiece> pieces = {{0, bootableImage(4999, 11)}, {0xFF00, Bytes(601, 0x6C)}};
  size_t reports = 0;
  LpcProgrammer::Result r =
      LpcProgrammer::Program(isp, pieces, [&](size_t, size_t done, size_t size) { reports += done <= size; });
  ASSERT_EQ(r.err, aErrNone) << static_cast<int>(r.step) << " " << r.why;
  EXPECT_EQ(reports, 5u);
  ASSERT_EQ(isp.SetEcho(true), aErrNone);
  ASSERT_EQ(isp.ExecuteFrom(0), aErrNone);
  json rep = report();
  EXPECT_EQ(rep["state"], "running");
  EXPECT_EQ(rep["sectors_erased"], 3) << "sectors 0, 2 and 25";
  EXPECT_EQ(rep["bytes_lost"], 0) << "nothing sent while the chip was busy";
  std::string want(0x80000, '\xFF');
  for (const LpcPiece& p : pieces) want.replace(p.address, p.code.size(), std::string(p.code.begin(), p.code.end()));
  EXPECT_TRUE(readFile(dir + "/flash.bin") == want);
}

// With the echo off a copy goes out with its prepare in one write: whichever of the two the
// chip refuses, both answers are read and the line stays in step for the next command.
TEST_F(Isp, PrepareAndCopyTellsWhichStepFailed) {
  start();
  NXPSerialClass isp;
  connectAndSync(isp);
  ASSERT_EQ(isp.SetEcho(false), aErrNone);
  bool copyFailed = false;
  EXPECT_EQ(isp.PrepareAndCopy(0, 0, 0, NXPSerialClass::WRITE_ADDRESS, 256, &copyFailed), aErrParam);
  EXPECT_TRUE(copyFailed) << "copying needs the unlock";
  EXPECT_EQ(isp.PrepareAndCopy(31, 31, 0, NXPSerialClass::WRITE_ADDRESS, 256, &copyFailed), aErrParam);
  EXPECT_FALSE(copyFailed) << "there is no sector 31";
  ASSERT_EQ(isp.GetDeviceID(), aErrNone);
  EXPECT_EQ(isp.deviceID[2], 0x33333333u);
}

TEST_F(Isp, ProgrammerErasesNothingForARefusedImage) {
  start();
  NXPSerialClass isp;
  connectAndSync(isp);
  Bytes wrongKey = bootableImage(600, 5);
  wrongKey[4] ^= 1;
  LpcProgrammer::Result r = LpcProgrammer::Program(isp, {{0, wrongKey}});
  EXPECT_EQ(r.step, LpcProgrammer::Step::check);
  EXPECT_NE(r.err, aErrNone);
  json rep = report();
  EXPECT_EQ(rep["sectors_erased"], 0);
  EXPECT_FALSE(rep["commands"].contains("U"));
}
