// The update and discover commands of the updater executable against modules that qwsim
// plays on its emulated USB bus (a module leaves and comes back as a new device after LOAD
// and after REBOOT): output, exit status, the store's history and the module's flash byte
// for byte. The updater runs as qwsim's command, once or several times in one session.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "BirdWriter.h"
#include "JsonSchemaCheck.h"
#include "QwsimHarness.h"
#include "RunOnPty.h"
#include "TempDir.h"
#include "UpdateServerProcess.h"
#include "UpdaterTestSupport.h"

namespace {

using namespace updtest;
using json = nlohmann::json;

const std::string kUpdater = QW_BINARY_DIR "/updater";
const std::string kVersionLine = "Updater (Version: 2.12.3 May 19 2026)\n";

struct UpdaterRun {
  int exitStatus = -1;
  std::string out, err;
  std::string history;  // the module's .settings right after the run
};

struct Session {
  int simStatus = -1;
  std::vector<UpdaterRun> runs;
  json report;  // qwsim's state report
  json module(size_t i = 0) const { return report["modules"][i]; }
};

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    // umockdev keeps its test bed under TMPDIR: a private one per test.
    setenv("TMPDIR", dir_.path().c_str(), 1);
    builds_.WriteTo(srv_);
    srv_.start();
  }

  // A Hub4 on the emulated USB bus, serial 40F5849A, running 2.12.2 (build 1233) and
  // coming back as 2.12.3 (build 1234) once new firmware was written.
  json UsbModule(json upgrade = json::object(), json faults = json::array()) const {
    json base = {{"flash_file", Flash()}, {"flash_base", 0x10000}, {"reboot_ms", 300},
                 {"load_gap_ms", 300},    {"block_size", 256},     {"post_version", "2.12.3"},
                 {"post_build", 1234}};
    if (upgrade.is_object()) base.update(upgrade);
    if (!faults.is_array()) faults = json::array();
    return {{"serial", kSerialText}, {"model", 4},    {"address", 2},     {"usb", true}, {"name", "bench hub"},
            {"version", "2.12.2"},   {"build", 1233}, {"upgrade", base}, {"faults", faults}};
  }

  std::string Flash() const { return dir_.path() + "/flash.bin"; }
  std::string Folder() const { return dir_.path() + "/updater/" + kSerialText; }
  std::string History() const { return ReadFile(Folder() + "/.settings"); }

  // The store as a download of 1234 leaves it.
  void SeedStore() const {
    WriteFile(Folder() + "/1234.bird", builds_.build1234);
    WriteFile(Folder() + "/.settings", "LATEST_DOWNLOAD=1234.bird\nLAST_DOWNLOAD_DATE=Mon Dec  7 10:00:00 2026\n");
  }

  // Runs the updater once per argument list, in order, as qwsim's command; each run's
  // outputs and the history after it are kept apart from qwsim's own output. The list
  // {"--wait-for", SERIAL, discover options...} instead waits (bounded) until discovery lists
  // the module, which comes back a moment after it restarted.
  Session RunUnderSim(const json& modules, const std::vector<std::vector<std::string>>& runs, int seconds = 120,
                      bool onTerminal = false) {
    const std::string cfg = dir_.path() + "/qwsim.json", rep = dir_.path() + "/report.json";
    qwtest::writeFile(cfg, json{{"modules", modules}}.dump());
    std::string script;
    for (size_t i = 0; i < runs.size(); ++i) {
      const std::string n = dir_.path() + "/run" + std::to_string(i);
      std::string command = "'" + kUpdater + "' -i '" + dir_.path() + "' -u '" + srv_.url() + "'";
      if (runs[i].size() >= 2 && runs[i][0] == "--wait-for") {
        std::string discover = command + " -D";
        for (size_t a = 2; a < runs[i].size(); ++a) discover += " '" + runs[i][a] + "'";
        script += "for n in $(seq 1 50); do " + discover + " 2>/dev/null | grep -q " + runs[i][1] +
                  " && break; sleep 0.2; done; echo 0 >'" + n + ".status';\n";
        continue;
      }
      for (const std::string& a : runs[i]) command += " '" + a + "'";
      const std::string out = onTerminal ? "" : " >'" + n + ".out'";
      script += command + out + " 2>'" + n + ".err'; echo $? >'" + n + ".status'; cat '" + Folder() +
                "/.settings' >'" + n + ".history' 2>/dev/null;\n";
    }
    std::vector<std::string> args = {qwtest::Sim::binary(), "--config", cfg,  "--report", rep, "--max-seconds",
                                     std::to_string(seconds), "--",   "/bin/sh", "-c", script};
    Session s;
    if (onTerminal) {
      qwtest::ProcessResult p = qwtest::RunOnPty(args, (seconds + 10) * 1000);
      s.simStatus = p.exitStatus;
      terminalOutput_ = p.out;
    } else {
      qwtest::ProcessResult p = qwtest::RunProcess(args, (seconds + 10) * 1000);
      s.simStatus = p.exitStatus;
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      const std::string n = dir_.path() + "/run" + std::to_string(i);
      UpdaterRun r;
      const std::string status = ReadFile(n + ".status");
      r.exitStatus = status.empty() ? -1 : std::stoi(status);
      r.out = ReadFile(n + ".out");
      r.err = ReadFile(n + ".err");
      r.history = ReadFile(n + ".history");
      s.runs.push_back(r);
    }
    s.report = json::parse(ReadFile(rep), nullptr, false);
    return s;
  }

  qwtest::TempDir dir_;
  ServerBuilds builds_;
  UpdateServerProcess srv_;
  std::string terminalOutput_;
};

TEST_F(Update, DownloadsAndInstallsOnAUsbModule) {
  Session s = RunUnderSim(json::array({UsbModule()}),
                          {{"-G", "-U", "-d", kSerialText}, {"--wait-for", kSerialText}, {"-D"}});
  ASSERT_EQ(s.runs.size(), 3u);
  const UpdaterRun& update = s.runs[0];
  EXPECT_EQ(update.exitStatus, 0) << update.out << update.err;
  EXPECT_EQ(update.err, "");
  const std::string expected = kVersionLine +
                               "Retrieving firmware for device with serial number 40F5849A\n"
                               "No build specified\n"
                               "Using Latest build\n"
                               "Retrieving build 1234\n"
                               "Validating build 1234 with server\n"
                               "Build 1234 is valid\n"
                               "Updating firmware with build: 1234\n"
                               "Transferring loader to device\n"
                               "Transferring loader block 1 of 1, 44 bytes\n"
                               "Transferred 1 blocks, 44 total bytes\n"
                               "Starting Load on Device\n"
                               "Transferring firmware block 1 of 1, 68 bytes\n"
                               "Transferred 1 blocks, 68 total bytes\n"
                               "Update time: ";
  EXPECT_EQ(update.out.substr(0, expected.size()), expected) << update.out;
  EXPECT_EQ(update.out.find('\r'), std::string::npos) << "no progress drawing on a pipe";
  EXPECT_EQ(ReadFile(Flash()), FirmwareCode(builds_.build1234));
  EXPECT_NE(update.history.find("LATEST_TRANSFER=1234.bird\n"), std::string::npos) << update.history;
  EXPECT_NE(update.history.find("LAST_TRANSFER_DATE="), std::string::npos) << update.history;
  EXPECT_NE(update.history.find("LATEST_DOWNLOAD=1234.bird\n"), std::string::npos) << update.history;

  // The module left the bus and came back after LOAD and after REBOOT, and now runs the new
  // firmware.
  EXPECT_EQ(s.module()["loads"], 1);
  EXPECT_EQ(s.module()["reboots"], 1);
  EXPECT_EQ(s.report["modules"][0]["usb"]["enumerations"], 3);
  EXPECT_EQ(s.runs[2].exitStatus, 0);
  EXPECT_NE(s.runs[2].out.find("    40F5849A  02       00      Hub4           2.12.3 (      1234)         bench hub\n"),
            std::string::npos)
      << s.runs[2].out;
}

// With --json, discovery and a download followed by an update each print one document that
// the schema accepts; the update's names what the module ran before and what it was given.
TEST_F(Update, JsonDocumentsOfDiscoverAndUpdate) {
  Session s = RunUnderSim(json::array({UsbModule()}), {{"--json", "-D"}, {"--json", "-G", "-U", "-d", kSerialText}});
  ASSERT_EQ(s.runs.size(), 2u);
  const UpdaterRun& discover = s.runs[0];
  EXPECT_EQ(discover.exitStatus, 0) << discover.err;
  EXPECT_EQ(qwtest::JsonSchemaProblems(discover.out, "devices"), "");
  const json devices = json::parse(discover.out, nullptr, false);
  EXPECT_EQ(devices, json::parse(R"({"devices": [{"serial": "40F5849A", "module": 2, "router": 0, "model": 4,
      "model_name": "Hub4", "version": "2.12.2", "build": 1233, "name": "bench hub", "transport": "USB",
      "error": null}]})"));

  const UpdaterRun& update = s.runs[1];
  EXPECT_EQ(update.exitStatus, 0) << update.err;
  EXPECT_EQ(update.out.find(kVersionLine), std::string::npos);
  EXPECT_EQ(qwtest::JsonSchemaProblems(update.out, "result_pair"), "");
  const json results = json::parse(update.out, nullptr, false);
  ASSERT_TRUE(results.is_array() && results.size() == 2) << update.out;
  EXPECT_EQ(results[0]["command"], "download");
  EXPECT_EQ(results[1]["command"], "update");
  EXPECT_EQ(results[1]["outcome"], "ok");
  EXPECT_EQ(results[1]["from"], json::parse(R"({"version": "2.12.2", "build": 1233})"));
  EXPECT_EQ(results[1]["to"], json::parse(R"({"version": "2.12.3", "build": 1234})"));
  EXPECT_EQ(ReadFile(Flash()), FirmwareCode(builds_.build1234));
}

// An update waits for the module to come back and names what it ran and runs now; the same
// build installed again says so first, and --no-verify ends at the restart. Every update is
// a line of the module's history, listed by --history as text and as JSON.
TEST_F(Update, VerifiedAndRecordedInTheHistory) {
  SeedStore();
  Session s = RunUnderSim(json::array({UsbModule()}), {{"-U", "-d", kSerialText},
                                                       {"--wait-for", kSerialText},
                                                       {"-U", "-d", kSerialText, "--no-verify"},
                                                       {"--history", "-d", kSerialText},
                                                       {"--json", "--history", "-d", kSerialText}});
  ASSERT_EQ(s.runs.size(), 5u);
  const UpdaterRun& first = s.runs[0];
  EXPECT_EQ(first.exitStatus, 0) << first.err;
  const std::string verified = "Waiting for 40F5849A to restart\n40F5849A: 2.12.2 (1233) -> 2.12.3 (1234)\n";
  ASSERT_GE(first.out.size(), verified.size());
  EXPECT_EQ(first.out.substr(first.out.size() - verified.size()), verified) << first.out;

  const UpdaterRun& again = s.runs[2];
  EXPECT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_NE(again.out.find("Updating firmware with build: 1234\n"
                           "40F5849A already runs 2.12.3 (1234); installing it again\n"),
            std::string::npos)
      << again.out;
  EXPECT_EQ(again.out.find("Waiting for"), std::string::npos) << again.out;

  const UpdaterRun& text = s.runs[3];
  EXPECT_EQ(text.exitStatus, 0) << text.err;
  EXPECT_NE(text.out.find("History of device [40F5849A]:\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Z  update  ok  2.12.2 (1233) -> 2.12.3 (1234)\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Z  update  ok  2.12.3 (1234) -> 2.12.3 (1234)\n"), std::string::npos) << text.out;

  const UpdaterRun& listed = s.runs[4];
  EXPECT_EQ(listed.exitStatus, 0) << listed.err;
  EXPECT_EQ(qwtest::JsonSchemaProblems(listed.out, "history"), "");
  const json history = json::parse(listed.out, nullptr, false);
  ASSERT_EQ(history["history"].size(), 2u) << listed.out;
  EXPECT_EQ(history["history"][0]["to"], json::parse(R"({"version": "2.12.3", "build": 1234})"));
  // The file holds the same documents, one a line.
  const std::string file = ReadFile(Folder() + "/history.jsonl");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2) << file;
  // The attribute keys are written as before.
  EXPECT_NE(first.history.find("LATEST_TRANSFER=1234.bird\n"), std::string::npos) << first.history;
}

// The fleet example: Ansible runs the updater on every host of an inventory (here one host
// reached with the local connection) and brings the module to the wanted build, gathering
// the JSON results into one report.
TEST_F(Update, FleetPlaybookBringsTheModuleToTheWantedBuild) {
  const std::string playbook = QW_SOURCE_DIR "/examples/fleet/playbook.yml";
  ASSERT_EQ(qwtest::RunProcess({"ansible-playbook", "--version"}).exitStatus, 0)
      << "ansible-playbook is missing: scripts/install-deps installs ansible-core";
  // The updater as the hosts run it: through the emulator in a cross build.
  std::vector<std::string> updater = qwtest::TargetArgs({kUpdater});
  json args = json::array();
  for (size_t i = 1; i < updater.size(); ++i) args.push_back(updater[i]);
  for (const std::string& a : {std::string("-i"), dir_.path(), std::string("-u"), srv_.url()}) args.push_back(a);
  const std::string inventory = dir_.path() + "/inventory.ini", report = dir_.path() + "/report.json";
  WriteFile(inventory, "fleet-host ansible_connection=local ansible_python_interpreter=/usr/bin/python3\n");
  const json extra = {{"wanted_build", 1234}, {"updater", updater[0]}, {"updater_args", args}, {"report", report}};

  const std::string cfg = dir_.path() + "/qwsim.json", rep = dir_.path() + "/state.json";
  qwtest::writeFile(cfg, json{{"modules", json::array({UsbModule()})}}.dump());
  const std::string tmp = dir_.path() + "/ansible";
  qwtest::ProcessResult run = qwtest::RunProcess(
      {qwtest::Sim::binary(), "--config", cfg, "--report", rep, "--max-seconds", "100", "--", "env",
       "HOME=" + dir_.path(), "ANSIBLE_LOCAL_TEMP=" + tmp, "ANSIBLE_REMOTE_TEMP=" + tmp, "ANSIBLE_NOCOLOR=1",
       "ANSIBLE_RETRY_FILES_ENABLED=0", "ansible-playbook", "-i", inventory, playbook, "-e", extra.dump()},
      110000);
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;

  const json r = json::parse(ReadFile(report), nullptr, false);
  ASSERT_TRUE(r.is_object()) << ReadFile(report) << run.out;
  EXPECT_EQ(r["wanted_build"], 1234);
  ASSERT_EQ(r["hosts"].size(), 1u);
  const json host = r["hosts"][0];
  EXPECT_EQ(host["host"], "fleet-host");
  EXPECT_EQ(host["modules"][0]["build"], 1233);
  ASSERT_EQ(host["updates"].size(), 1u) << host.dump();
  EXPECT_EQ(qwtest::JsonSchemaProblems(host["updates"][0].dump(), "result_pair"), "");
  EXPECT_EQ(host["updates"][0][1]["outcome"], "ok");
  EXPECT_EQ(host["failed"], json::array());
  EXPECT_EQ(ReadFile(Flash()), FirmwareCode(builds_.build1234));
}

TEST_F(Update, DiscoversSeveralUsbModules) {
  json old = UsbModule();
  old["serial"] = "0000A001";
  old["version"] = "2.10.3";  // too old to be asked for its name
  old["upgrade"]["flash_file"] = dir_.path() + "/flash-a001.bin";
  json longName = UsbModule();
  longName["serial"] = "0000A002";
  longName["model"] = 13;
  longName["version"] = "2.10.4";
  longName["name"] = "a name of forty bytes, longer than 32.";
  longName["upgrade"]["flash_file"] = dir_.path() + "/flash-a002.bin";
  Session s = RunUnderSim(json::array({UsbModule(), old, longName}), {{"-D"}});
  ASSERT_EQ(s.runs.size(), 1u);
  EXPECT_EQ(s.runs[0].exitStatus, 0) << s.runs[0].err;
  EXPECT_EQ(s.runs[0].err, "");
  const std::string out = s.runs[0].out;
  EXPECT_NE(out.find("Searching for Quarkwire devices\nDiscovered Devices: (USB)\n"
                     "    Device    Module   Router  Model          Firmware Version (Build)    Device Name\n"),
            std::string::npos)
      << out;
  for (const char* line : {
           "    40F5849A  02       00      Hub4           2.12.2 (      1233)         bench hub\n",
           "    0000A001  02       00      Hub4           2.10.3 (      1233)         \n",
           "    0000A002  02       00      NetHub         2.10.4 (      1233)         a name of forty bytes, longer th\n",
       })
    EXPECT_NE(out.find(line), std::string::npos) << line << "\nin\n" << out;
}

// Faults injected into the conversation: each run ends within its bounds with exit 1 and
// one error line, or recovers where the flow retries; a failed run leaves the history as
// it was, and the same command run again installs the firmware.
struct FaultCase {
  const char* name;
  json faults;
  json upgrade;
  int firstExit;           // 0: the flow recovers by itself
  const char* firstError;  // what the one error line of a failed first run names
  bool secondSucceeds;
  const char* firstOutput = "";  // what standard output of a first run that recovered holds
};

const FaultCase kFaultCases[] = {
    {"InitLost", {{{"kind", "no_reply"}, {"request", "upgrade_init"}}}, {}, 1, "aErrTimeout]", true},
    // The loader's PREPARE is the first; the firmware's the second.
    {"FirmwarePrepareLost", {{{"kind", "no_reply"}, {"request", "upgrade_prepare"}, {"nth", 2}}}, {}, 1,
     "aErrTimeout]", true},
    {"LoaderDataLost", {{{"kind", "no_reply"}, {"request", "upgrade_data"}}}, {}, 1, "aErrPacket]", true},
    // The loader takes two DATA packets; losing the firmware's first makes the block go again.
    {"FirmwareDataLostBlockResent", {{{"kind", "no_reply"}, {"request", "upgrade_data"}, {"nth", 3}}}, {}, 0, "",
     true},
    {"SumLost", {{{"kind", "no_reply"}, {"request", "upgrade_sum"}}}, {}, 1, "aErrPacket]", true},
    {"WriteRefusedBlockResent", {{{"kind", "refuse_write"}}}, {}, 0, "", true},
    {"WrongDataAckPieceResent", {{{"kind", "wrong_data_ack"}}}, {}, 0, "", true},
    {"WrongDataAckForEver", {{{"kind", "wrong_data_ack"}, {"count", 5}}}, {}, 1, "aErrPacket]", true},
    {"BadLoaderSum", {{{"kind", "wrong_sum"}}}, {}, 1, "aErrInvalidOption]", true},
    {"PrepareRefused", {{{"kind", "refuse_prepare"}}}, {}, 1, "aErrInvalidOption]", true},
    {"BlockSizeZero", json::array(), {{"block_size", 0}}, 1, "aErrInvalidOption]", false},
    // An unanswered LOAD counts as started once the module is reached again.
    {"LoadLost", {{{"kind", "no_reply"}, {"request", "upgrade_load"}}}, {}, 0, "", true},
    // A module that does not restart is waited for within a bound; the firmware is written
    // and checked by then.
    // A module that does not restart keeps running its old build: the update fails naming it.
    {"RebootLost", {{{"kind", "no_reply"}, {"request", "upgrade_reboot"}}}, {}, 1,
     "40F5849A runs 2.12.2 (1233), not the 2.12.3 (1234) that was written\n", true},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class UpdateFault : public Update, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(UpdateFault, EndsCleanlyAndTheRetrySucceeds) {
  const FaultCase& c = GetParam();
  SeedStore();
  const std::string before = History();
  // The verification's wait is short: a module that restarts is back within a second.
  Session s = RunUnderSim(json::array({UsbModule(c.upgrade, c.faults)}),
                          {{"-U", "-d", kSerialText, "--verify-timeout", "5"},
                           {"--wait-for", kSerialText},
                           {"-U", "-d", kSerialText, "--verify-timeout", "5"}});
  ASSERT_EQ(s.runs.size(), 3u);
  const UpdaterRun& first = s.runs[0];
  EXPECT_EQ(first.exitStatus, c.firstExit) << first.out << first.err;
  // A failure after the loader started says what to do next on a line of its own.
  const std::string nextStep = "the module may be waiting in its loader: run the same -U again, or -U -t RECOVER\n";
  const bool transferFailed = std::string(c.firstError).find("aErr") != std::string::npos;
  if (c.firstExit != 0 && transferFailed) {
    const std::string failed = "Failed to update module [40F5849A] [";
    EXPECT_EQ(first.err.substr(0, failed.size()), failed) << first.err;
    EXPECT_NE(first.err.find(c.firstError), std::string::npos) << first.err;
    std::string err = first.err;
    if (err.size() > nextStep.size() && err.substr(err.size() - nextStep.size()) == nextStep)
      err.resize(err.size() - nextStep.size());
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << first.err;
    EXPECT_EQ(first.history, before);
  } else if (c.firstExit != 0) {
    // Written, but the module does not run it.
    const std::string expected = c.firstError;
    ASSERT_GE(first.err.size(), expected.size()) << first.err;
    EXPECT_EQ(first.err.substr(first.err.size() - expected.size()), expected) << first.err;
  } else {
    EXPECT_EQ(first.err, "");
    // A block that failed goes again whole; a piece acknowledged wrongly only goes again itself.
    const bool blockRetried = std::string(c.name).find("BlockResent") != std::string::npos;
    EXPECT_EQ(first.out.find("  Retry 1\n") != std::string::npos, blockRetried) << first.out;
    EXPECT_NE(first.history.find("LATEST_TRANSFER=1234.bird\n"), std::string::npos);
    EXPECT_NE(first.out.find(c.firstOutput), std::string::npos) << first.out;
  }
  const UpdaterRun& second = s.runs[2];
  EXPECT_EQ(second.exitStatus, c.secondSucceeds ? 0 : 1) << second.out << second.err;
  if (c.secondSucceeds) {
    EXPECT_EQ(ReadFile(Flash()), FirmwareCode(builds_.build1234));
  }
  // The module record is held for the loop: iterating a member of a temporary would read freed memory.
  const json module = s.module();
  for (const auto& f : module["faults"]) EXPECT_GE(f["fired"].get<int>(), 1) << f.dump();
}

INSTANTIATE_TEST_SUITE_P(Steps, UpdateFault, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

// A loader block that fails is never followed by LOAD: the module never starts a loader
// that was not received whole.
TEST_F(Update, NoLoadAfterAFailedLoaderBlock) {
  SeedStore();
  Session s = RunUnderSim(json::array({UsbModule({}, {{{"kind", "wrong_sum"}}})}), {{"-U", "-d", kSerialText}});
  EXPECT_EQ(s.runs[0].exitStatus, 1);
  EXPECT_EQ(s.module()["requests"]["upgrade_load"], 0);
  EXPECT_EQ(s.module()["loads"], 0);
}

TEST_F(Update, GivenFileAndOverride) {
  // An image made for another module, and one without firmware.
  const std::string other = dir_.path() + "/other.bird";
  WriteFile(other, BirdImage("1300", "2.13.0", 0x0BADBEEF, "Hub4", 96, 9));
  std::vector<uint8_t> content = birdwriter::EncodeBlocks(
      {birdwriter::IdentityBlock("1301", "2.13.1", kSerial, "Hub4"),
       birdwriter::CodeBlock(0, 0x20000000, Pattern(40, 1))});
  birdwriter::AppendChecksum(content);
  const std::vector<uint8_t> empty = birdwriter::Wrap(content);
  const std::string emptyPath = dir_.path() + "/empty.bird";
  WriteFile(emptyPath, std::string(empty.begin(), empty.end()));

  // The module comes back running what the file holds, as the update then checks.
  Session s = RunUnderSim(json::array({UsbModule({{"post_version", "2.13.0"}, {"post_build", 1300}})}),
                          {{"-U", "-d", kSerialText, "-f", other},
                                                       {"-U", "-d", kSerialText, "-f", emptyPath, "-OVERRIDE"},
                                                       {"-U", "-d", kSerialText, "-f", other, "-OVERRIDE"}});
  ASSERT_EQ(s.runs.size(), 3u);
  EXPECT_EQ(s.runs[0].exitStatus, 1);
  EXPECT_EQ(s.runs[0].err, "Birdfile failed validation\n");
  EXPECT_EQ(s.runs[1].exitStatus, 1);
  EXPECT_EQ(s.runs[1].err, "Birdfile failed validation\n");
  EXPECT_EQ(s.runs[1].history.find("LATEST_TRANSFER"), std::string::npos) << s.runs[1].history;
  EXPECT_EQ(s.runs[2].exitStatus, 0) << s.runs[2].err;
  EXPECT_NE(s.runs[2].out.find("Updating from Birdfile: " + other + "\n"), std::string::npos);
  EXPECT_NE(s.runs[2].history.find("LATEST_TRANSFER=" + other + "\n"), std::string::npos) << s.runs[2].history;
  EXPECT_EQ(ReadFile(Flash()), FirmwareCode(ReadFile(other)));
  EXPECT_EQ(s.module()["loads"], 1);
}

// -m 1 sends block data as byte-array sets where the module takes them; -m 0 as packets.
TEST_F(Update, ByteArrayOrPacketTransfer) {
  SeedStore();
  for (const char* mode : {"0", "1"}) {
    SCOPED_TRACE(std::string("-m ") + mode);
    std::remove(Flash().c_str());
    Session s = RunUnderSim(json::array({UsbModule({{"uei_data", true}})}), {{"-U", "-d", kSerialText, "-m", mode}});
    EXPECT_EQ(s.runs[0].exitStatus, 0) << s.runs[0].err;
    EXPECT_EQ(ReadFile(Flash()), FirmwareCode(builds_.build1234));
    const json requests = s.module()["requests"];
    if (mode[0] == '1') {
      EXPECT_GT(requests["upgrade_data_uei"].get<int>(), 0);
      // Only the loader travels as packets: 40 bytes in two.
      EXPECT_EQ(requests["upgrade_data"], 2);
    } else {
      EXPECT_EQ(requests["upgrade_data_uei"], 0);
      EXPECT_EQ(requests["upgrade_data"], 2 + 3);
    }
  }
}

TEST_F(Update, ProgressOnATerminal) {
  SeedStore();
  Session s = RunUnderSim(json::array({UsbModule()}), {{"-U", "-d", kSerialText}}, 120, true);
  EXPECT_EQ(s.runs[0].exitStatus, 0) << terminalOutput_ << s.runs[0].err;
  EXPECT_NE(terminalOutput_.find("\r[" + std::string(69, '=') + "> ] (100% ) "), std::string::npos)
      << terminalOutput_;
  EXPECT_NE(terminalOutput_.find("\r (Verifying Update) "), std::string::npos) << terminalOutput_;
}

// A module on the bus of a routing module: found by probing the router's bus, updated
// through the router's link (which stays up while the module restarts).
TEST_F(Update, BehindARoutingModule) {
  json behind = UsbModule();
  behind.erase("usb");
  behind["serial"] = "2181F0EE";
  behind["address"] = 6;
  const json router = {{"serial", "D272031D"}, {"model", 21}, {"address", 2}, {"usb", true},
                       {"version", "2.12.3"},  {"build", 1234}, {"behind", json::array({behind})}};
  const std::string image = dir_.path() + "/routed.bird";
  WriteFile(image, BirdImage("1234", "2.12.3", 0x2181F0EE, "Hub4", 700, 5));
  Session s = RunUnderSim(json::array({router}), {{"-D", "-r", "D272031D"},
                                                  {"-U", "-d", "2181F0EE", "-r", "D272031D", "-f", image},
                                                  {"--wait-for", "2181F0EE", "-r", "D272031D"},
                                                  {"-D", "-r", "D272031D"}});
  ASSERT_EQ(s.runs.size(), 4u);
  const std::string header =
      "Discovered Devices: (Unknown)\n"
      "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name\n";
  EXPECT_EQ(s.runs[0].exitStatus, 0) << s.runs[0].err;
  EXPECT_EQ(s.runs[0].out, kVersionLine + "Searching for Quarkwire Network devices connected to D272031D\n" + header +
                               "    2181F0EE  06       02      Hub4           2.12.2 (      1233)         \n");
  EXPECT_EQ(s.runs[1].exitStatus, 0) << s.runs[1].out << s.runs[1].err;
  EXPECT_EQ(ReadFile(Flash()), FirmwareCode(ReadFile(image)));
  EXPECT_NE(s.runs[3].out.find("    2181F0EE  06       02      Hub4           2.12.3 (      1234)         \n"),
            std::string::npos)
      << s.runs[3].out;
  // The router routes to the host only while it is searched.
  EXPECT_EQ(s.module()["route_to_me"]["value"], 0);
  EXPECT_EQ(s.module()["behind"][0]["reboots"], 1);
  // 700 bytes of firmware in the module's 256-byte blocks, each written on its own.
  EXPECT_EQ(s.module()["behind"][0]["writes"], json::array({256, 256, 188}));
}

TEST_F(Update, NothingToInstall) {
  Session s = RunUnderSim(json::array({UsbModule()}), {{"-U", "-d", kSerialText}});
  EXPECT_EQ(s.runs[0].exitStatus, 1);
  // The server's latest build was never downloaded, and nothing else is known.
  EXPECT_EQ(s.runs[0].out,
            kVersionLine + "New firmware is available.  Updater will proceed if valid firmware is found locally.\n");
  EXPECT_EQ(s.runs[0].err,
            "Could not find valid build for this device.\n"
            "no stored build for 40F5849A: run updater -G -d 40F5849A first\n");
  EXPECT_EQ(s.module()["requests"]["upgrade_init"], 0);
}

}  // namespace
