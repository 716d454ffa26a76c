// The example program against the module simulator: one module on the emulated USB bus and
// one on the network of a private namespace, both listed with their system entity.

#include <gtest/gtest.h>

#include "QwsimHarness.h"
#include "RunProcess.h"

using namespace qwtest;

TEST(Example, ListsModulesOnUSBAndTheNetwork) {
  std::string dir = makeTempDir("example");
  setenv("TMPDIR", dir.c_str(), 1);  // umockdev keeps its test bed there
  json cfg = {{"bind", "10.77.0.2"},
              {"discovery", "10.77.0.2"},
              {"modules", json::array({{{"serial", "40F5849A"},
                                        {"address", 2},
                                        {"usb", true},
                                        {"name", "usb-one"},
                                        {"model", 19},
                                        {"build", 1200}},
                                       {{"serial", "51A10002"},
                                        {"address", 4},
                                        {"tcp", 0},
                                        {"name", "net-two"},
                                        {"model", 13},
                                        {"build", 7}}})}};
  writeFile(dir + "/config.json", cfg.dump());
  // The simulator runs the example on its bus, inside a namespace with a veth pair.
  const std::string script =
      "[ \"$QW_NETNS_VETH\" = 1 ] || { echo NO-NAMESPACE; exit 0; }; exec \"$@\"";
  ProcessResult r = RunProcess(
      {std::string(QW_SOURCE_DIR) + "/tests/support/netns-run", "sh", "-c", script, "sh", Sim::binary(),
       "--config", dir + "/config.json", "--max-seconds", "60", "--", LIST_MODULES},
      90000);
  std::system(("rm -rf '" + dir + "'").c_str());
  if (r.out.find("NO-NAMESPACE") != std::string::npos) GTEST_SKIP() << "no network namespace";
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  for (const char* line :
       {"2 module(s) found\n", "USB module 40F5849A\n", "  serial number 40F5849A, address 2\n",
        "  name \"usb-one\"\n", "TCP/IP module 51A10002\n", "  firmware 2.15.0, build 7\n",
        "  name \"net-two\"\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << "missing: " << line << "in:\n" << r.out;
}
