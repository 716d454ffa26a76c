// Placing the live loader through the serial download boot loader, against qwsim's i.MX
// boot-loader module on a pty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BirdFile.h"
#include "BirdWriter.h"
#include "BootSimFixture.h"
#include "RecordingDisplay.h"
#include "RecoveryImx.h"

using namespace qwtest;

namespace {

using Bytes = std::vector<uint8_t>;

// Encodes the blocks, appends the checksum and wraps them into a file image, then loads it from
// memory; a failed load only marks the test failed, and the BirdFile is still returned.
BirdFile imageOf(const std::vector<birdwriter::Block>& blocks) {
  Bytes content = birdwriter::EncodeBlocks(blocks);
  birdwriter::AppendChecksum(content);
  Bytes file = birdwriter::Wrap(content);
  BirdFile bird;
  EXPECT_TRUE(bird.LoadFromMemory(file.data(), file.size()));
  return bird;
}

class RecoveryImx : public BootSimTest {
 protected:
  // Starts qwsim's i.MX boot-loader module on a pty under serial DEADDEAD; `faults` such as silent
  // change how it answers.
  void start(json faults = json::object()) {
    startBoot({{"chip", "imx"}, {"pty", true}, {"faults", faults}}, "DEADDEAD");
  }
  json report() { return bootReport(); }
  RecordingDisplay display;
};

}  // namespace

// Both passes start a fresh module. Only blocks whose first argument is 0 are loaded, so the block
// at 0 is skipped and two loads are reported. The jump goes to the start block's address when
// there is one, otherwise to the first loader block's 0x20000400.
TEST_F(RecoveryImx, LoadsEveryLoaderBlockAndStartsWhereTheImageSays) {
  for (bool withStart : {true, false}) {
    start();
    std::vector<birdwriter::Block> blocks = {birdwriter::CodeBlock(0, 0x20000400, Bytes(2500, 0x11)),
                                             birdwriter::CodeBlock(1, 0, Bytes(64, 0x22)),
                                             birdwriter::CodeBlock(0, 0x20002000, Bytes(100, 0x33))};
    if (withStart) blocks.push_back(birdwriter::LoaderStartBlock(0x20002000));
    BirdFile bird = imageOf(blocks);
    ASSERT_EQ(_transfer_recovery_loader(display, bird, port.c_str()), aErrNone) << withStart;
    json r = report();
    ASSERT_EQ(r["loads"].size(), 2u);
    EXPECT_EQ(r["loads"][0]["address"], 0x20000400);
    EXPECT_EQ(r["loads"][0]["size"], 2500);
    EXPECT_EQ(r["loads"][1]["address"], 0x20002000);
    EXPECT_EQ(r["jumped_to"], withStart ? 0x20002000 : 0x20000400) << withStart;
    // Stops this pass's module so the next start() begins with an empty report.
    sim.reset();
  }
}

TEST_F(RecoveryImx, Failures) {
  BirdFile loaderOnly = imageOf({birdwriter::CodeBlock(0, 0x20000400, Bytes(2500, 0x11))});
  EXPECT_EQ(_transfer_recovery_loader(display, loaderOnly, (dir + "/none").c_str()), aErrNotReady);
  start({{"silent", true}});
  EXPECT_EQ(_transfer_recovery_loader(display, loaderOnly, port.c_str()), aErrConnection);
  BirdFile noLoader = imageOf({birdwriter::CodeBlock(1, 0, Bytes(64, 0x22))});
  // The chip is still silent here, so getting aErrNotFound rather than aErrConnection shows the
  // image is checked for a loader block before the chip is addressed.
  EXPECT_EQ(_transfer_recovery_loader(display, noLoader, port.c_str()), aErrNotFound);
  EXPECT_EQ(report()["jumped_to"], nullptr);
}
