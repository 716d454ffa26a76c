#pragma once
// A test fixture with a qwsim module whose chip sits in its ROM boot loader: a scratch
// folder per test, the simulator started with the boot configuration, the boot loader's pty
// and its state report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "QwsimHarness.h"

namespace qwtest {

class BootSimTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = makeTempDir("boot"); }
  void TearDown() override {
    sim.reset();
    std::system(("rm -rf '" + dir + "'").c_str());
  }

  // Starts qwsim with one module (serial number `serial`) in the boot loader `boot`.
  void startBoot(const json& boot, const std::string& serial) {
    sim.reset();
    json cfg = {{"modules", json::array({{{"serial", serial}, {"boot", boot}}})}};
    writeFile(dir + "/config.json", cfg.dump());
    sim = std::make_unique<Sim>(
        std::vector<std::string>{"--config", dir + "/config.json", "--report", dir + "/report.json"}, 120);
    const json& ports = sim->ready["modules"][0]["boot"];
    port = ports.contains("pty") && ports["pty"].is_string() ? ports["pty"].get<std::string>() : std::string();
  }

  // Stops the simulator and returns the boot loader's part of its report.
  json bootReport() {
    sim->stop();
    return json::parse(readFile(dir + "/report.json"))["modules"][0]["boot"];
  }

  std::string dir, port;
  std::unique_ptr<Sim> sim;
};

}  // namespace qwtest
