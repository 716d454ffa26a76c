// The updater executable's fingerprint (-N) and recovery (-U -t RECOVER) commands on an
// i.MX chip that qwsim keeps in its serial download boot loader, on the emulated USB bus
// (HID) or on a pty. Once the live loader is started the module comes up on USB under the
// default serial number DEADDEAD and gives the chip's identifier, one word per subindex,
// from the last word to the first. The updater runs as qwsim's command.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "QwsimHarness.h"
#include "RunProcess.h"
#include "TempDir.h"
#include "UpdateServerProcess.h"
#include "UpdaterTestSupport.h"

namespace {

using namespace updtest;
using json = nlohmann::json;

const std::string kUpdater = QW_BINARY_DIR "/updater";
const std::string kDefault = "DEADDEAD";

// What the live loader answers for subindexes 0 to 3, and the fingerprint that makes.
const json kIdentifierWords = json::array({"0x33333333", "0x22222222", "0x11111111", "0xABCDEF01"});
const std::string kFingerprintLine = "[ ABCDEF01 11111111 22222222 33333333 ]\n";

// A recovery image: the live loader (2500 bytes at 0x20000400) and a firmware block.
std::string LiveLoaderImage(const std::string& build, uint32_t serial, size_t firmwareSize, uint8_t seed) {
  std::vector<birdwriter::Block> blocks = {
      birdwriter::IdentityBlock(build, "1.0.0", serial, "Hub4"),
      birdwriter::CodeBlock(0, 0x20000400, Pattern(2500, 7)),
      birdwriter::CodeBlock(1, 0x00010000, Pattern(firmwareSize, seed)),
  };
  std::vector<uint8_t> content = birdwriter::EncodeBlocks(blocks);
  birdwriter::AppendChecksum(content);
  std::vector<uint8_t> image = birdwriter::Wrap(content);
  return std::string(image.begin(), image.end());
}

std::string LowerHex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

struct UpdaterRun {
  int status = -1;
  std::string out, err;
  double seconds = 0;
  json report;  // qwsim's state report
  json boot() const { return report["modules"][0]["boot"]; }
};

class RecoveryImxE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // umockdev keeps its test bed under TMPDIR: a private one per test.
    const char* tmp = std::getenv("TMPDIR");
    if (tmp) oldTmp_ = tmp;
    setenv("TMPDIR", dir_.path().c_str(), 1);
    srv_.write(kDefault + "/current", "77\nFW\n");
    srv_.write(kDefault + "/builds", "77;1.0.0\n");
    srv_.write(kDefault + "/77.bird", defaultImage_);
    builds_.WriteTo(srv_);
    srv_.write("fingerprints", "ABCDEF01 11111111 22222222 33333333 " + kSerialText + " 1234\n");
    srv_.start();
  }

  void TearDown() override {
    if (oldTmp_.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", oldTmp_.c_str(), 1);
  }

  // The module whose chip sits in the boot loader: on HID, or on a pty when `pty`.
  json BootModule(bool pty = false, json faults = json::object()) const {
    json boot = {{"chip", "imx"}, {pty ? "pty" : "hid", true}, {"faults", faults}};
    return {{"serial", kDefault},
            {"model", 4},
            {"address", 2},
            {"usb", true},
            {"boot", boot},
            {"entities", json::array({{{"command", 3}, {"options", {{"39", {{"value", kIdentifierWords}}}}}}})},
            {"upgrade", {{"flash_file", Flash()}, {"flash_base", 0x10000}, {"reboot_ms", 300}, {"block_size", 256}}}};
  }

  std::string Flash() const { return dir_.path() + "/flash.bin"; }
  std::string Store() const { return dir_.path() + "/updater"; }

  // Runs the updater once as qwsim's command; "PTY" among the arguments stands for the boot
  // loader's pty.
  UpdaterRun RunUnderSim(const json& modules, const std::vector<std::string>& args) {
    const std::string cfg = dir_.path() + "/qwsim.json", rep = dir_.path() + "/report.json";
    qwtest::writeFile(cfg, json{{"modules", modules}}.dump());
    std::string script =
        "pty=$(printf '%s' \"$QWSIM_READY\" | sed -n 's/.*\"pty\":\"\\([^\"]*\\)\".*/\\1/p'); exec '" + kUpdater +
        "' -i '" + dir_.path() + "' -u '" + srv_.url() + "'";
    for (const std::string& a : args) script += a == "PTY" ? " \"$pty\"" : " '" + a + "'";
    const auto start = std::chrono::steady_clock::now();
    qwtest::ProcessResult p = qwtest::RunProcess(
        {qwtest::Sim::binary(), "--config", cfg, "--report", rep, "--max-seconds", "90", "--", "/bin/sh", "-c", script},
        100000);
    UpdaterRun r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.status = p.exitStatus;
    // qwsim's ready line comes first on the shared standard output.
    r.out = p.out.substr(p.out.find('\n') + 1);
    r.err = p.err;
    r.report = json::parse(ReadFile(rep), nullptr, false);
    return r;
  }

  std::string oldTmp_;
  qwtest::TempDir dir_;
  std::string defaultImage_ = LiveLoaderImage("77", 0xDEADDEAD, 64, 8);
  ServerBuilds builds_;
  UpdateServerProcess srv_;
};

std::vector<std::string> birdRequests(const UpdateServerProcess& srv) {
  std::vector<std::string> found;
  for (const std::string& line : srv.requests())
    if (line.find("op=bird") != std::string::npos) found.push_back(line);
  return found;
}

// The live loader comes from the store when its folder names a latest download; otherwise
// (no folder, or a folder without that key) the default image is downloaded with the
// display muted. Either way the live loader is loaded whole and started at its default
// address, and the words arrive reversed.
TEST_F(RecoveryImxE2E, FingerprintOverHidFromTheStoreOrADownload) {
  struct Case {
    const char* name;
    const char* settings;  // nullptr: no folder
    bool downloads;
  } cases[] = {
      {"no folder", nullptr, true},
      {"folder without a latest download", "LAST_DOWNLOAD_DATE=Mon Dec  7 10:00:00 2026\n", true},
      {"latest download stored", "LATEST_DOWNLOAD=77.bird\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Store());
    if (c.settings) {
      WriteFile(Store() + "/" + kDefault + "/.settings", c.settings);
      if (!c.downloads) WriteFile(Store() + "/" + kDefault + "/77.bird", defaultImage_);
    }
    const size_t birdsBefore = birdRequests(srv_).size();
    UpdaterRun r = RunUnderSim(json::array({BootModule()}), {"-N", "-s", "USB"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Updater (Version: 2.12.3 May 19 2026)\n" + kFingerprintLine);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(birdRequests(srv_).size() - birdsBefore, c.downloads ? 1u : 0u);
    EXPECT_EQ(ReadFile(Store() + "/" + kDefault + "/77.bird"), defaultImage_);
    ASSERT_EQ(r.boot()["loads"].size(), 1u) << r.boot();
    EXPECT_EQ(r.boot()["loads"][0]["address"], 0x20000400);
    EXPECT_EQ(r.boot()["loads"][0]["hex"], LowerHex(Pattern(2500, 7)));
    EXPECT_EQ(r.boot()["jumped_to"], 0x20000400);
  }
}

// On a serial port the LPC probe goes first and gets no answer; the i.MX boot loader on the
// same line then loads and starts the live loader.
TEST_F(RecoveryImxE2E, FingerprintOverSerial) {
  UpdaterRun r = RunUnderSim(json::array({BootModule(true)}), {"-N", "-s", "PTY"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Updater (Version: 2.12.3 May 19 2026)\n" + kFingerprintLine);
  ASSERT_EQ(r.boot()["loads"].size(), 1u) << r.boot();
  EXPECT_EQ(r.boot()["loads"][0]["size"], 2500);
  EXPECT_EQ(r.boot()["jumped_to"], 0x20000400);
}

// The firmware of the recovery image is written through the live loader into the module's
// flash: the build the server names for the fingerprint (downloaded), or a given file. A
// live loader that presents the module's own serial number is found too.
TEST_F(RecoveryImxE2E, RecoversThroughTheLiveLoader) {
  const std::string given = LiveLoaderImage("1240", kSerial, 3000, 9);
  WriteFile(dir_.path() + "/given.bird", given);
  struct Case {
    const char* name;
    std::string moduleSerial;
    std::vector<std::string> extra;
    std::string installed;
  } cases[] = {
      {"server's choice", kDefault, {}, builds_.build1234},
      {"given file", kSerialText, {"-d", kSerialText, "-f", dir_.path() + "/given.bird"}, given},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Flash());
    json module = BootModule();
    module["serial"] = c.moduleSerial;
    std::vector<std::string> args = {"-U", "-t", "RECOVER", "-s", "USB"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const size_t requestsBefore = srv_.requests().size();
    UpdaterRun r = RunUnderSim(json::array({module}), args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Transferring firmware block 1 of 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Update time: "), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(Flash()), FirmwareCode(c.installed));
    EXPECT_EQ(r.report["modules"][0]["reboots"], 1);
    bool asked = false;
    const std::vector<std::string> requests = srv_.requests();
    for (size_t i = requestsBefore; i < requests.size(); ++i)
      asked = asked || requests[i].find("fp=ABCDEF01%2011111111%2022222222%2033333333&op=fix") != std::string::npos;
    EXPECT_EQ(asked, c.extra.empty());
  }
  EXPECT_EQ(ReadFile(Store() + "/" + kSerialText + "/1234.bird"), builds_.build1234);
}

// Refusals and faults end with exit 1, the error lines below on standard error, in bounded
// time, and nothing written into the module.
TEST_F(RecoveryImxE2E, RefusalsAndFaults) {
  const std::string noChip = "Got no response from chip\n";
  json second = {{"serial", kDefault}, {"model", 4}, {"address", 4}, {"usb", true}};
  struct Case {
    const char* name;
    json modules;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"bird file without a serial number", json::array({BootModule()}), {"-N", "-s", "USB", "-f", "x.bird"},
       "Add serial number or remove the bird filename to use a default recovery image.\n" + noChip},
      {"no answer", json::array({BootModule(false, {{"silent", true}})}), {"-N", "-s", "USB"}, noChip},
      {"device leaves mid-transfer", json::array({BootModule(false, {{"hangup_after", 1500}})}),
       {"-N", "-s", "USB"}, noChip},
      {"line drops mid-transfer", json::array({BootModule(true, {{"drop_after", 1500}})}), {"-N", "-s", "PTY"},
       noChip},
      {"two modules under the default serial number", json::array({BootModule(), second}), {"-N", "-s", "USB"},
       "Another device with serial number DEADDEAD is attached; attach only the device to recover\n" + noChip},
      {"recovery of a silent chip", json::array({BootModule(false, {{"silent", true}})}),
       {"-U", "-t", "RECOVER", "-s", "USB"}, "Could not get Device Identifier\n"},
  };
  WriteFile(Store() + "/" + kDefault + "/77.bird", defaultImage_);
  WriteFile(Store() + "/" + kDefault + "/.settings", "LATEST_DOWNLOAD=77.bird\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Flash());
    UpdaterRun r = RunUnderSim(c.modules, c.args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.report["reason"], "command");
    EXPECT_LT(r.seconds, 30.0);
    EXPECT_FALSE(std::filesystem::exists(Flash()) && !ReadFile(Flash()).empty());
  }
}

}  // namespace
