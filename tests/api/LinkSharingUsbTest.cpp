// Two processes share one module on the emulated USB bus: the simulator runs
// api_share_peer (ApiSharePeer.cpp) on its bus, which serves the module and starts the
// second process. Inside a private network namespace (tests/support/netns-run), as every server is.

#include <gtest/gtest.h>

#include "QwsimHarness.h"
#include "ShareSim.h"

TEST(LinkSharingUsb, ASecondProcessFindsTheServedModuleAndSharesIt) {
  const char* netns = std::getenv("QW_NETNS");
  if (!netns || std::string(netns) != "1") GTEST_SKIP() << "needs a private network namespace";
  std::string dir = qwtest::makeTempDir("apishareusb");
  setenv("TMPDIR", dir.c_str(), 1);  // umockdev keeps its test bed there
  qwtest::json cfg = qwshare::moduleConfig();
  cfg["modules"][0].erase("tcp");
  cfg["modules"][0]["usb"] = true;
  qwtest::writeFile(dir + "/config.json", cfg.dump());
  qwtest::Sim sim({"--config", dir + "/config.json", "--", API_SHARE_PEER, "serve", "40F5849A"}, 150);
  EXPECT_EQ(sim.wait(140000), 0) << "a sharing process failed (its messages are on stderr)";
  std::system(("rm -rf '" + dir + "'").c_str());
}
