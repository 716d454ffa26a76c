// The download-protocol loader over USB HID: real hidapi (hidraw back end) in a program that
// qwsim runs on its emulated bus, talking to the i.MX boot-loader module's hidraw node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QwsimHarness.h"

using namespace qwtest;

namespace {

class SdpHid : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    saved = base ? base : "";
    dir = makeTempDir("sdphid");
    // umockdev keeps its test bed under TMPDIR: a private one per run.
    setenv("TMPDIR", dir.c_str(), 1);
  }
  void TearDown() override {
    if (saved.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", saved.c_str(), 1);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
  }

  // Runs the client under qwsim with the given modules; returns the client's result line.
  std::string run(const json& modules, const std::string& size, const std::string& jump = "") {
    writeFile(dir + "/config.json", json({{"modules", modules}}).dump());
    std::vector<std::string> args = {"--config", dir + "/config.json", "--report", dir + "/report.json", "--",
                                     SDP_HID_CLIENT, dir + "/result.txt", size};
    if (!jump.empty()) args.push_back(jump);
    Sim sim(args, 30);
    EXPECT_EQ(sim.wait(25000), 0);
    report = json::parse(readFile(dir + "/report.json"));
    return readFile(dir + "/result.txt");
  }

  static json imx(const std::string& serial, json boot = json::object()) {
    json b = {{"chip", "imx"}, {"hid", true}, {"pty", false}, {"unique_id", {0x11223344u, 0x55667788u}}};
    b.update(boot);
    return {{"serial", serial}, {"usb", true}, {"boot", b}};
  }

  std::string dir, saved;
  json report;
};

}  // namespace

// After the jump the boot loader leaves the bus and the module comes up on USB.
TEST_F(SdpHid, LoadsReadsTheFingerprintAndJumps) {
  std::string result = run(json::array({imx("DEADDEAD")}), "2500", "0x20000400");
  EXPECT_EQ(result, "init=0 write=0 fingerprint=0 id=5566778811223344\n");
  json m = report["modules"][0];
  ASSERT_EQ(m["boot"]["loads"].size(), 1u);
  EXPECT_EQ(m["boot"]["loads"][0]["size"], 2500);
  EXPECT_EQ(m["boot"]["jumped_to"], 0x20000400);
  EXPECT_EQ(m["usb"]["enumerations"], 2);
}

TEST_F(SdpHid, FaultsEndInTheirCodes) {
  // The emulated bus buffers the host's reports, so the host can write past the point where
  // the chip fails before the chip has read that far: a failure in the middle of the
  // transfer then shows at the final status read (4) rather than at the next write (3).
  // Either is the transfer failing; success (0) or a missing answer (2) is not.
  struct Row {
    const char* name;
    json faults;
    std::vector<std::string> expected;
  } rows[] = {
      {"no answer", {{"silent", true}}, {"init=0 write=2 "}},
      {"status answered on the third attempt", {{"status_from", 3}}, {"init=0 write=0 "}},
      {"error reported during the transfer", {{"error_after", 2048}}, {"init=0 write=3 ", "init=0 write=4 "}},
      {"device leaves the bus mid-transfer", {{"hangup_after", 2000}}, {"init=0 write=3 ", "init=0 write=4 "}},
  };
  for (const Row& row : rows) {
    std::string result = run(json::array({imx("DEADDEAD", {{"faults", row.faults}})}), "4000");
    bool matched = false;
    for (const std::string& e : row.expected) matched = matched || result.compare(0, e.size(), e) == 0;
    EXPECT_TRUE(matched) << row.name << ": " << result;
  }
}

// Two boards in their boot loaders: the loader must not pick one of them.
TEST_F(SdpHid, RefusesWhenTwoBootLoadersAreOnTheBus) {
  std::string result = run(json::array({imx("DEADDEAD"), imx("40F5849A")}), "2500");
  EXPECT_EQ(result.substr(0, 15), "init=6 write=-1");
}
