// The discover and update commands of the updater executable against a module that qwsim
// plays over TCP/IP, found by multicast discovery. Runs inside a private network namespace
// (tests/support/netns-run) whose veth pair carries the discovery request and the module's answer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "QwsimHarness.h"
#include "RunProcess.h"
#include "TempDir.h"
#include "UpdateServerProcess.h"
#include "UpdaterTestSupport.h"

namespace {

using namespace updtest;
using json = nlohmann::json;

const std::string kUpdater = QW_BINARY_DIR "/updater";

class UpdateTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* veth = std::getenv("QW_NETNS_VETH");
    if (!veth || std::string(veth) != "1") GTEST_SKIP() << "needs the private network namespace of tests/support/netns-run";
    if (std::string why = qwtest::MulticastInterfaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
    builds_.WriteTo(srv_);
    srv_.start();
  }

  // A Hub4 with its own network interface on the far end of the veth pair.
  void StartModule(json faults = json::array()) {
    json module = {{"serial", kSerialText}, {"model", 4}, {"address", 2}, {"tcp", 0}, {"name", "net hub"},
                   {"version", "2.12.2"},   {"build", 1233},
                   {"upgrade", {{"flash_file", Flash()}, {"flash_base", 0x10000}, {"block_size", 256},
                                {"reboot_ms", 300}, {"post_version", "2.12.3"}, {"post_build", 1234}}},
                   {"faults", faults}};
    qwtest::writeFile(dir_.path() + "/qwsim.json",
                      json{{"modules", json::array({module})}, {"bind", "10.77.0.2"}, {"discovery", "10.77.0.2"}}.dump());
    sim_ = std::make_unique<qwtest::Sim>(
        std::vector<std::string>{"--config", dir_.path() + "/qwsim.json", "--report", dir_.path() + "/report.json"}, 120);
  }
  json StopModule() {
    sim_->stop();
    sim_.reset();
    return json::parse(ReadFile(dir_.path() + "/report.json"), nullptr, false)["modules"][0];
  }

  qwtest::ProcessResult Run(std::vector<std::string> args) const {
    args.insert(args.begin(), {kUpdater, "-i", dir_.path(), "-u", srv_.url()});
    return qwtest::RunProcess(args, 90000);
  }

  std::string Flash() const { return dir_.path() + "/flash.bin"; }
  std::string History() const { return ReadFile(dir_.path() + "/updater/" + kSerialText + "/.settings"); }

  qwtest::TempDir dir_;
  ServerBuilds builds_;
  UpdateServerProcess srv_;
  std::unique_ptr<qwtest::Sim> sim_;
};

TEST_F(UpdateTcp, DiscoversAndUpdates) {
  StartModule();
  qwtest::ProcessResult found = Run({"-D", "-t", "TCPIP"});
  EXPECT_EQ(found.exitStatus, 0) << found.err;
  EXPECT_EQ(found.out,
            "Updater (Version: 2.12.3 May 19 2026)\n"
            "Searching for Quarkwire devices\n"
            "Discovered Devices: (TCPIP)\n"
            "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name\n"
            "    40F5849A  02       00      Hub4           2.12.2 (      1233)        [10.77.0.2]        net hub\n");

  qwtest::ProcessResult update = Run({"-G", "-U", "-t", "TCPIP", "-d", kSerialText});
  EXPECT_EQ(update.exitStatus, 0) << update.out << update.err;
  EXPECT_EQ(update.err, "");
  EXPECT_NE(History().find("LATEST_TRANSFER=1234.bird\n"), std::string::npos);
  const json module = StopModule();
  EXPECT_EQ(ReadFile(Flash()), FirmwareCode(builds_.build1234));
  EXPECT_EQ(module["reboots"], 1);
}

// The module closes the connection in the middle of the firmware: the run ends within its
// bounds, either with one error line and the history untouched or (when the link comes
// back in time) with the firmware installed; the same command then succeeds.
TEST_F(UpdateTcp, ConnectionClosedMidBlock) {
  // 2000 bytes of firmware: the connection closes after 1200 received bytes, in the middle
  // of the firmware block.
  const std::string image = BirdImage("1234", "2.12.3", kSerial, "Hub4", 2000, 7);
  WriteFile(dir_.path() + "/updater/" + kSerialText + "/1234.bird", image);
  WriteFile(dir_.path() + "/updater/" + kSerialText + "/.settings", "LATEST_DOWNLOAD=1234.bird\n");
  const std::string before = History();
  StartModule({{{"kind", "drop_link"}, {"bytes", 1200}}});
  qwtest::ProcessResult broken = Run({"-U", "-d", kSerialText, "-m", "0"});
  EXPECT_FALSE(broken.timedOut);
  RecordProperty("first_run_exit_status", broken.exitStatus);
  if (broken.exitStatus == 0) {
    EXPECT_EQ(broken.err, "");
    EXPECT_NE(History().find("LATEST_TRANSFER=1234.bird\n"), std::string::npos);
  } else {
    EXPECT_EQ(broken.exitStatus, 1);
    const std::string failed = "Failed to update module [40F5849A] [";
    EXPECT_EQ(broken.err.substr(0, failed.size()), failed) << broken.err;
    EXPECT_EQ(broken.err.find('\n'), broken.err.size() - 1) << broken.err;
    EXPECT_EQ(History(), before);
  }

  // A module that took the firmware restarts into it and stays away a moment: wait (bounded)
  // until discovery lists it again before running the same command.
  for (int attempt = 0; attempt < 15; ++attempt) {
    if (Run({"-D", "-t", "TCPIP"}).out.find(kSerialText) != std::string::npos) break;
  }
  qwtest::ProcessResult again = Run({"-U", "-d", kSerialText});
  EXPECT_EQ(again.exitStatus, 0) << again.out << again.err;
  const json module = StopModule();
  EXPECT_EQ(ReadFile(Flash()), FirmwareCode(image));
  EXPECT_EQ(module["faults"][0]["fired"], 1);
  EXPECT_GE(module["connections"]["accepted"].get<int>(), 2);
}

}  // namespace
