// The download-protocol loader over a serial line against qwsim's i.MX boot-loader module
// on a pty; and the simulator checked against Debian's imx_uart.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "BootSimFixture.h"
#include "RunProcess.h"
#include "SDPLoader.h"

using namespace qwtest;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 31 + 7);
  return b;
}

std::string hexOf(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

class SdpSerial : public BootSimTest {
 protected:
  void start(json boot = json::object()) {
    json b = {{"chip", "imx"}, {"pty", true}, {"unique_id", {0x11223344u, 0x55667788u}}};
    b.update(boot);
    startBoot(b, "DEADDEAD");
  }

  json report() { return bootReport(); }

  std::unique_ptr<SDPLoader> open() {
    auto loader = std::make_unique<SDPLoader>();
    loader->setLoader(new Serial_SDPLoader(port.c_str()));
    EXPECT_EQ(loader->init(), 0);
    return loader;
  }
};

}  // namespace

TEST_F(SdpSerial, LoadsAndStartsTheLoader) {
  start();
  auto loader = open();
  Bytes image = pattern(2500);
  ASSERT_EQ(loader->writeLoader(image, 0x20000400), 0);
  unsigned long id = 0;
  ASSERT_EQ(loader->getFingerprint(id), 0);
  EXPECT_EQ(id, 0x5566778811223344ul);
  loader->startLoader(0x20000400);
  json r = report();
  ASSERT_EQ(r["loads"].size(), 1u);
  EXPECT_EQ(r["loads"][0]["address"], 0x20000400);
  EXPECT_EQ(r["loads"][0]["hex"], hexOf(image));
  EXPECT_EQ(r["jumped_to"], 0x20000400);
}

TEST_F(SdpSerial, FaultsEndInTheirCodes) {
  struct Row {
    const char* name;
    json faults;
    int expected;
  } rows[] = {
      {"no answer", {{"silent", true}}, 2},
      {"status answered on the third attempt", {{"status_from", 3}}, 0},
      // On the last data byte: the report can only come after the last packet, so it is read
      // in place of the completion word. (Earlier in the transfer, whether the report lands
      // between packets (3) or after the last one (4) depends on how far the host's writes
      // ran ahead of the wire.)
      {"error reported at the end of the transfer", {{"error_after", 4000}}, 4},
      {"no completion word", {{"no_complete", true}}, 4},
      {"line drops mid-transfer", {{"drop_after", 1000}}, 4},
      {"port vanishes mid-transfer", {{"hangup_after", 1000}}, -1},
  };
  for (const Row& row : rows) {
    start({{"faults", row.faults}});
    auto loader = open();
    auto t0 = std::chrono::steady_clock::now();
    int result = loader->writeLoader(pattern(4000), 0x20000400);
    if (row.expected >= 0) {
      EXPECT_EQ(result, row.expected) << row.name;
    } else {
      EXPECT_NE(result, 0) << row.name;
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 10.0) << row.name;
    loader.reset();
    sim.reset();
  }
}

TEST_F(SdpSerial, RefusesAPortThatIsNotATerminal) {
  writeFile(dir + "/plain", "x");
  SDPLoader loader;
  loader.setLoader(new Serial_SDPLoader((dir + "/plain").c_str()));
  EXPECT_EQ(loader.init(), 6);
}

// Debian's imx_uart loads a file (an image with its header) into the simulator and starts it.
TEST_F(SdpSerial, ImxUartLoadsTheSimulator) {
  start();
  const uint32_t base = 0x20000400, size = 3072;
  Bytes image = pattern(size);
  uint32_t header[11] = {0x402000D1, base + 0x100, 0, 0, base + 0x20, base, 0, 0, base, size, 0};
  for (int w = 0; w < 11; ++w)
    for (int i = 0; i < 4; ++i) image[4 * w + i] = static_cast<unsigned char>(header[w] >> (8 * i));
  writeFile(dir + "/loader.imx", std::string(image.begin(), image.end()));
  writeFile(dir + "/rt.conf", "imxrt\nhid,1024,0x910000,0x20000000,1M,0x20200000,0x80000\n");
  ProcessResult r = RunProcess({"imx_uart", "-n", port, dir + "/rt.conf", dir + "/loader.imx"}, 30000);
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  json rep = report();
  EXPECT_EQ(rep["associations"], 1);
  ASSERT_EQ(rep["loads"].size(), 1u);
  EXPECT_EQ(rep["loads"][0]["hex"], hexOf(image));
  EXPECT_EQ(rep["jumped_to"], base);
}
