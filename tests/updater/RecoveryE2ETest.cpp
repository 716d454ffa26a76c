// The updater executable reading an LPC chip's fingerprint (-N) and recovering the module
// through the chip's ISP boot loader (-U -t RECOVER), against qwsim's boot-loader module on
// a pty and the update-server fixture. Recovery images are enciphered for the chip with
// birdtool, as a build server would; the simulator's flash is compared with the plain code.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "BootSimFixture.h"
#include "JsonSchemaCheck.h"
#include "RunProcess.h"
#include "TempDir.h"
#include "UpdateServerProcess.h"
#include "UpdaterTestSupport.h"

using namespace qwtest;
using namespace updtest;

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kUpdater = QW_BINARY_DIR "/updater";
const std::string kBirdtool = QW_BIRDTOOL;
const std::string kVersionLine = "Updater (Version: 2.12.3 May 19 2026)\n";

// The chip's device identifier, its fingerprint, as the updater prints it and as birdtool
// takes it.
const std::vector<uint32_t> kChipId = {0x0A0B0C0D, 0x11223344, 0x55667788, 0x99AABBCC};
const std::vector<std::string> kChipKey = {"0A0B0C0D", "11223344", "55667788", "99AABBCC"};
const std::string kFingerprintLine = "[ 0A0B0C0D 11223344 55667788 99AABBCC ]\n";

// n bytes of code whose vector table (words 0 to 7, little-endian) sums to zero.
Bytes Bootable(size_t n) {
  Bytes b = Pattern(n, 7);
  uint32_t sum = 0;
  for (int w = 0; w < 7; ++w)
    sum += uint32_t(b[4 * w]) | uint32_t(b[4 * w + 1]) << 8 | uint32_t(b[4 * w + 2]) << 16 | uint32_t(b[4 * w + 3]) << 24;
  for (int i = 0; i < 4; ++i) b[28 + i] = static_cast<uint8_t>((0u - sum) >> (8 * i));
  return b;
}

class RecoveryE2E : public BootSimTest {
 protected:
  void SetUp() override {
    BootSimTest::SetUp();
    store = dir + "/store";
  }

  json lpcBoot(const json& extra = json::object()) const {
    json boot = {{"chip", "lpc"}, {"erase_ms", 10}, {"flash_file", dir + "/flash.bin"}, {"device_id", kChipId}};
    boot.update(extra);
    return boot;
  }

  // A recovery image of build 1234: code at 0 and at 0x10000, then the 8-byte block that ends
  // the image (never written), enciphered by birdtool for the chip with `key`. With
  // generic, the image also carries serial-number offsets (an image for any module).
  std::string image(const std::string& name, const std::vector<std::string>& key = kChipKey, bool generic = false) {
    std::vector<birdwriter::Block> blocks = {birdwriter::IdentityBlock("1234", "2.12.3", kSerial, "Hub4"),
                                             birdwriter::CodeBlock(1, 0, code0),
                                             birdwriter::CodeBlock(1, 0x10000, code1),
                                             birdwriter::CodeBlock(1, 0x20000, Bytes(4, 0x12))};
    if (generic) blocks.push_back(birdwriter::SerialOffsetsBlock(0x100, 0x200));
    Bytes content = birdwriter::EncodeBlocks(blocks);
    birdwriter::AppendChecksum(content);
    const Bytes plain = birdwriter::Wrap(content);
    const std::string plainPath = dir + "/" + name + ".plain", path = dir + "/" + name;
    WriteFile(plainPath, std::string(plain.begin(), plain.end()));
    ProcessResult r = RunProcess({kBirdtool, "encipher", plainPath, path, key[0], key[1], key[2], key[3]});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return path;
  }

  // A server that names module 40F5849A and build 1234 for the chip's fingerprint and
  // serves that build enciphered for the chip, and the chip in its boot loader.
  ServerBuilds serveRecoveryBuild() {
    ServerBuilds builds;
    builds.build1234 = readFile(image("1234.bird"));
    builds.WriteTo(srv);
    srv.write("fingerprints", "0a0b0c0d 11223344 55667788 99aabbcc 40F5849A 1234\n");
    srv.start();
    startBoot(lpcBoot(), kSerialText);
    return builds;
  }

  ProcessResult updater(std::vector<std::string> args) {
    std::vector<std::string> all = {kUpdater, "-i", store, "-u", srv.url()};
    for (std::string& a : args) all.push_back(a == "PORT" ? port : a);
    return RunProcess(all, 90000);
  }

  // The flash holds the plain code where the image puts it, and nothing at the end block.
  void expectRecoveredFlash() {
    const std::string flash = readFile(dir + "/flash.bin");
    ASSERT_GE(flash.size(), 0x20008u);
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + code0.size()), code0);
    EXPECT_EQ(Bytes(flash.begin() + 0x10000, flash.begin() + 0x10000 + code1.size()), code1);
    EXPECT_EQ(flash.substr(0x20000, 8), std::string(8, '\xFF')) << "the end block is not written";
  }

  // The output with the time of its last line left out.
  static std::string withoutTime(const std::string& out) {
    const std::string last = "Update time: ";
    const size_t at = out.rfind(last);
    if (at == std::string::npos || out.back() != '\n') return out;
    return out.substr(0, at + last.size()) + "...\n";
  }

  const std::string kTransferLines =
      "Transferring firmware block 1 of 2, 3000 bytes\n"
      "Transferring firmware block 2 of 2, 301 bytes\n"
      "Transferred 2 blocks, 3301 total bytes\n"
      "Rebooting Device\n"
      "Update time: ...\n";

  Bytes code0 = Bootable(3000), code1 = Pattern(301, 40);
  std::string store;
  UpdateServerProcess srv;
};

}  // namespace

TEST_F(RecoveryE2E, FingerprintOfAnLpcChip) {
  srv.start();
  startBoot(lpcBoot(), kSerialText);
  ProcessResult r = updater({"-N", "-s", "PORT"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, kVersionLine + kFingerprintLine);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(srv.requests().empty()) << "an LPC fingerprint needs no server";
  json report = bootReport();
  EXPECT_EQ(report["sectors_erased"], 0);
}

// The server names the module and build of the fingerprint; the build is downloaded into the
// module's store folder, deciphered and written at the -o rate.
TEST_F(RecoveryE2E, RecoversTheBuildTheServerNames) {
  const ServerBuilds builds = serveRecoveryBuild();

  ProcessResult r = updater({"-U", "-t", "RECOVER", "-s", "PORT", "-o", "57600"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(withoutTime(r.out), kVersionLine +
                                    "Recovering firmware with build: 1234\n"
                                    "Downloading firmware build 1234\n"
                                    "Retrieving build 1234\n"
                                    "Validating build 1234 with server\n"
                                    "Build 1234 is valid\n" +
                                    kTransferLines);
  EXPECT_EQ(ReadFile(store + "/updater/" + kSerialText + "/1234.bird"), builds.build1234);
  bool asked = false;
  for (const std::string& line : srv.requests())
    if (line.find("op=fix") != std::string::npos) {
      EXPECT_NE(line.find("fp=0A0B0C0D%2011223344%2055667788%2099AABBCC"), std::string::npos) << line;
      asked = true;
    }
  EXPECT_TRUE(asked);

  json report = bootReport();
  EXPECT_EQ(report["state"], "running");
  EXPECT_EQ(report["rate"], 57600);
  expectRecoveredFlash();
}

// With --json the fingerprint and the recovery each print one document that the schema
// accepts; the recovery is recorded in the history of the module the server named.
TEST_F(RecoveryE2E, JsonDocumentsOfFingerprintAndRecovery) {
  serveRecoveryBuild();

  ProcessResult fingerprint = updater({"--json", "-N", "-s", "PORT"});
  EXPECT_EQ(fingerprint.exitStatus, 0) << fingerprint.err;
  EXPECT_EQ(qwtest::JsonSchemaProblems(fingerprint.out, "fingerprint"), "");
  EXPECT_EQ(json::parse(fingerprint.out, nullptr, false)["fingerprint"], json(kChipKey));

  ProcessResult recovery = updater({"--json", "-U", "-t", "RECOVER", "-s", "PORT", "-o", "57600"});
  EXPECT_EQ(recovery.exitStatus, 0) << recovery.err;
  EXPECT_EQ(qwtest::JsonSchemaProblems(recovery.out, "result"), "");
  const json result = json::parse(recovery.out, nullptr, false);
  EXPECT_EQ(result["command"], "recover");
  EXPECT_EQ(result["serial"], kSerialText);
  EXPECT_EQ(result["to"], json::parse(R"({"version": "2.12.3", "build": 1234})"));
  const std::string history = ReadFile(store + "/updater/" + kSerialText + "/history.jsonl");
  EXPECT_NE(history.find("\"command\":\"recover\""), std::string::npos) << history;
  expectRecoveredFlash();
}

// A given file needs neither a serial number nor the server. The fingerprint read first in
// the same run leaves the boot loader synchronised; the recovery's own probe still reads it.
TEST_F(RecoveryE2E, FingerprintThenRecoveryFromAGivenFile) {
  srv.start();
  startBoot(lpcBoot(), kSerialText);
  const std::string path = image("recovery.bird");
  ProcessResult r = updater({"-N", "-U", "-t", "RECOVER", "-s", "PORT", "-f", path});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(withoutTime(r.out),
            kVersionLine + kFingerprintLine + "Recovering from Birdfile: " + path + "\n" + kTransferLines);
  EXPECT_TRUE(srv.requests().empty());
  json report = bootReport();
  EXPECT_EQ(report["state"], "running");
  expectRecoveredFlash();
}

// Images that must not be written are refused before the flash is touched.
TEST_F(RecoveryE2E, RefusesImagesItCannotWrite) {
  srv.start();
  struct Row {
    std::string file;
    std::string error;  // what the one error line says
  };
  const std::vector<Row> rows = {
      {image("generic.bird", kChipKey, true), "Updater does not support offline recovery\n"},
      // Deciphered with this chip's fingerprint, another chip's image is garbage.
      {image("other-chip.bird", {"0A0B0C0D", "11223344", "55677788", "99AABBCC"}),
       "Recovery image refused: the vector table checksum is wrong"},
      {dir + "/missing.bird", "Failed to load bird file\n"},
  };
  // One chip for every run: each refused run leaves it as it was, ready for the next.
  startBoot(lpcBoot(), kSerialText);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    ProcessResult r = updater({"-U", "-t", "RECOVER", "-s", "PORT", "-f", row.file});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err.rfind(row.error, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  json report = bootReport();
  EXPECT_EQ(report["sectors_erased"], 0);
  EXPECT_EQ(report["state"], "ready");
}

// Faults of the chip, the line and the server end the run with status 1, within a bound, and
// the last line on the console says what failed.
TEST_F(RecoveryE2E, FaultsEndWithOneClearLine) {
  srv.write("fingerprints", "");
  srv.start();
  const std::string path = image("recovery.bird");
  const std::vector<std::string> recoverFile = {"-U", "-t", "RECOVER", "-s", "PORT", "-f", path};
  struct Row {
    json boot;
    std::vector<std::string> args;
    std::string lastError;  // the start of the last error line
  };
  const std::vector<Row> rows = {
      {lpcBoot({{"faults", {{"silent", true}}}}), {"-N", "-s", "PORT"}, "Got no response from chip\n"},
      {lpcBoot({{"faults", {{"silent", true}}}}), recoverFile, "Could not get Device Identifier\n"},
      {lpcBoot(), {"-U", "-t", "RECOVER", "-s", "PORT"}, "Failed to retrieve recovery information from Vantorel server\n"},
      {lpcBoot({{"faults", {{"drop_after", 2000}}}}), recoverFile, "Failed to transfer firmware: could not write to the chip's RAM ["},
      {lpcBoot({{"faults", {{"hangup_after", 2000}}}}), recoverFile, "Failed to transfer firmware: could not write to the chip's RAM ["},
      {lpcBoot({{"crp", 2}}), recoverFile, "Failed to transfer firmware: could not write to the chip's RAM ["},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.boot.dump() + " " + row.args[0]);
    startBoot(row.boot, kSerialText);
    ProcessResult r = updater(row.args);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    const size_t last = r.err.rfind('\n', r.err.size() >= 2 ? r.err.size() - 2 : 0);
    const std::string lastLine = last == std::string::npos ? r.err : r.err.substr(last + 1);
    EXPECT_EQ(lastLine.substr(0, row.lastError.size()), row.lastError) << r.err;
  }
}
