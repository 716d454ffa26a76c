// Link and Module over USB: the simulator plays the module on its emulated bus and runs
// api_usb_client (ApiUsbClient.cpp) there.

#include <gtest/gtest.h>

#include "QwsimHarness.h"

using namespace qwtest;

TEST(ApiUsb, ConnectByDiscoveryWithFallbackAndReadTheSystemEntity) {
  std::string dir = makeTempDir("apiusb");
  setenv("TMPDIR", dir.c_str(), 1);  // umockdev keeps its test bed there
  json cfg = {
      {"modules",
       json::array({{{"serial", "40F5849A"}, {"address", 2}, {"build", 1200}, {"usb", true}}})}};
  writeFile(dir + "/config.json", cfg.dump());
  Sim sim({"--config", dir + "/config.json", "--", API_USB_CLIENT, "40F5849A"}, 60);
  EXPECT_EQ(sim.wait(50000), 0) << "the client failed (its messages are on stderr)";
  std::system(("rm -rf '" + dir + "'").c_str());
}
