// Reading an LPC chip's fingerprint and writing a recovery image deciphered with it, against
// qwsim's LPC boot-loader module.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "BirdWriter.h"
#include "BootSimFixture.h"
#include "RecordingDisplay.h"
#include "RecoveryLpc.h"

using namespace qwtest;

namespace {

using Bytes = std::vector<uint8_t>;

// Fills n bytes with i*13+5, then overwrites word 7 (bytes 28 to 31) so the first eight
// little-endian words sum to zero modulo 2^32. This is the vector table checksum the wrong-key
// test trips over.
Bytes bootable(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 5);
  uint32_t sum = 0;
  for (int w = 0; w < 7; ++w)
    sum += uint32_t(b[4 * w]) | uint32_t(b[4 * w + 1]) << 8 | uint32_t(b[4 * w + 2]) << 16 | uint32_t(b[4 * w + 3]) << 24;
  // Byte i of the negated sum, lowest first. For a sum S, word 7 becomes 0-S, so S+(0-S) wraps to
  // 0.
  for (int i = 0; i < 4; ++i) b[28 + i] = static_cast<uint8_t>((0u - sum) >> (8 * i));
  return b;
}

// The chip-bound cipher: each byte is mixed with the key byte at its position and the plain
// byte before it.
Bytes encipher(const Bytes& plain, const Fingerprint& key) {
  Bytes out(plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    // i&15 is the position in the 16-byte key, /4 picks the word and the shift picks its byte from
    // the most significant down. For example, i=5 takes bits 23..16 of id[1]. The key repeats
    // every 16 bytes.
    uint8_t k = static_cast<uint8_t>(key.id[(i & 15) / 4] >> (24 - 8 * (i & 3)));
    // Chaining in the previous plain byte (0 before the first) means a wrong key byte also spoils
    // the next byte once deciphered.
    out[i] = plain[i] ^ k ^ (i ? plain[i - 1] : 0);
  }
  return out;
}

class RecoveryLpc : public BootSimTest {
 protected:
  void SetUp() override {
    BootSimTest::SetUp();
    // The four device_id words are what _get_fingerprint_lpc reads back as fp.id[0..3]; flash
    // lives in flash.bin.
    startBoot({{"chip", "lpc"}, {"erase_ms", 10}, {"flash_file", dir + "/flash.bin"},
               {"device_id", {0x0A0B0C0Du, 0x11223344u, 0x55667788u, 0x99AABBCCu}}},
              "40F5849A");
  }

  json report() { return bootReport(); }

  // A recovery image enciphered for `key`: code at 0 and at 0x10000, then the 8-byte block
  // that ends the image (never written).
  BirdFile image(const Fingerprint& key) {
    std::vector<birdwriter::Block> blocks = {birdwriter::CodeBlock(1, 0, encipher(code0, key)),
                                             birdwriter::CodeBlock(1, 0x10000, encipher(code1, key)),
                                             birdwriter::CodeBlock(1, 0x20000, encipher(Bytes(4, 0x12), key))};
    Bytes content = birdwriter::EncodeBlocks(blocks);
    birdwriter::AppendChecksum(content);
    Bytes file = birdwriter::Wrap(content);
    BirdFile bird;
    EXPECT_TRUE(bird.LoadFromMemory(file.data(), file.size()));
    bird.path = "recovery.bird";
    return bird;
  }

  // Sizes match the expected display lines: 5000 + 301 = 5301 bytes.
  Bytes code0 = bootable(5000), code1 = Bytes(301, 0x3C);
};

}  // namespace

TEST_F(RecoveryLpc, RecoversAtAnotherLineRate) {
  Fingerprint fp;
  ASSERT_TRUE(_get_fingerprint_lpc(port.c_str(), kLpcProbeBaud, fp));
  EXPECT_EQ(fp.id[0], 0x0A0B0C0Du);
  EXPECT_EQ(fp.id[3], 0x99AABBCCu);
  BirdFile bird = image(fp);
  ASSERT_TRUE(bird.DecodeFirmwareBlocks(fp.id));
  RecordingDisplay display;
  // The fingerprint was read at the probe rate; recovery switches to 57600, which the module's
  // report confirms.
  ASSERT_TRUE(_recover_firmware_lpc(display, bird, port.c_str(), 57600, fp));
  EXPECT_TRUE(display.errors.empty());
  std::vector<std::string> expected = {"Transferring firmware block 1 of 2, 5000 bytes",
                                       "Transferring firmware block 2 of 2, 301 bytes",
                                       "Transferred 2 blocks, 5301 total bytes", "Rebooting Device"};
  EXPECT_EQ(display.infos, expected);
  json r = report();
  EXPECT_EQ(r["state"], "running");
  EXPECT_EQ(r["rate"], 57600);
  std::string flash = readFile(dir + "/flash.bin");
  EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 5000), code0);
  EXPECT_EQ(Bytes(flash.begin() + 0x10000, flash.begin() + 0x10000 + 301), code1);
  // Unwritten flash reads 0xFF, so eight 0xFF bytes at 0x20000 show the third block was skipped.
  EXPECT_EQ(flash.substr(0x20000, 8), std::string(8, '\xFF')) << "the end block is not written";
}

// Deciphered with another chip's fingerprint the image is garbage: refused before anything
// is erased.
TEST_F(RecoveryLpc, WrongKeyIsRefusedBeforeErasing) {
  Fingerprint fp;
  ASSERT_TRUE(_get_fingerprint_lpc(port.c_str(), kLpcProbeBaud, fp));
  Fingerprint other = fp;
  // Bit 16 of id[2] feeds key positions 9, 25, and so on. Position 9 lies in word 2, so the first
  // eight words no longer sum to zero.
  other.id[2] ^= 0x00010000;
  BirdFile bird = image(other);
  // The result is ignored: deciphering still produces bytes, and the refusal comes from
  // _recover_firmware_lpc.
  bird.DecodeFirmwareBlocks(fp.id);
  RecordingDisplay display;
  EXPECT_FALSE(_recover_firmware_lpc(display, bird, port.c_str(), kLpcProbeBaud, fp));
  ASSERT_EQ(display.errors.size(), 1u);
  EXPECT_NE(display.errors[0].find("vector table checksum"), std::string::npos) << display.errors[0];
  // No sector erased shows the checksum is checked before erasing.
  EXPECT_EQ(report()["sectors_erased"], 0);
}

TEST_F(RecoveryLpc, SilentPortGivesNoFingerprint) {
  Fingerprint fp;
  // Reading /dev/null only gets end of file, never an answer.
  EXPECT_FALSE(_get_fingerprint_lpc("/dev/null", kLpcProbeBaud, fp));
  EXPECT_EQ(fp.id[0] | fp.id[1] | fp.id[2] | fp.id[3], 0u);
}
