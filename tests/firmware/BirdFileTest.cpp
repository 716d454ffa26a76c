/*
 * Tests the BirdFile reader against file images built in memory with the birdwriter helpers, or
 * with a six-byte header written by hand and a zlib stream from compress2. Content is made of
 * encoded blocks followed by a checksum, and is then wrapped into an image. LoadFromMemory, or
 * Load with a path, decompresses the image and indexes the blocks; the data pointer of each block
 * points into the buffer that BirdFile owns. The later tests read identity fields, patch serial
 * numbers, decode firmware with a key, fix the vector table checksum and dump blocks. LogCapture
 * collects log text so each case can look for a line it expects.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "BirdFile.h"
#include "FirmwareTestSupport.h"

using birdwriter::Block;
using birdwriter::CodeBlock;
using birdwriter::IdentityBlock;
using birdwriter::SerialOffsetsBlock;
using fwtest::Image;
using fwtest::LogCapture;
using fwtest::Pattern;
using fwtest::TempDir;

namespace {

// Loads a whole image (header and compressed stream) from memory, so the scan cases need no
// temporary files.
bool LoadImage(BirdFile& f, const std::vector<uint8_t>& image) {
  return f.LoadFromMemory(image.data(), image.size());
}

// Builds the decompressed content that ScanBlocks reads: the encoded blocks with the checksum
// appended, not yet wrapped.
std::vector<uint8_t> Content(const std::vector<Block>& blocks) {
  std::vector<uint8_t> c = birdwriter::EncodeBlocks(blocks);
  birdwriter::AppendChecksum(c);
  return c;
}

// Content made by hand, for the malformed cases the writer never produces.
struct ContentCase {
  const char* name;
  std::vector<uint8_t> content;
  // The result ScanBlocks must return for this content.
  bool scanOk;
  // How many blocks must be indexed; the test checks both the blocks list and blockCount against
  // it.
  size_t blocks;
  const char* log;  // a line the scan must log ("" for none in particular)
};

// Overwrites the leading block count big-endian and leaves every other byte as it was; for
// example, count 3 gives 00 00 00 03.
std::vector<uint8_t> WithCount(std::vector<uint8_t> c, uint32_t count) {
  c[0] = static_cast<uint8_t>(count >> 24);
  c[1] = static_cast<uint8_t>(count >> 16);
  c[2] = static_cast<uint8_t>(count >> 8);
  c[3] = static_cast<uint8_t>(count);
  return c;
}

// Adds `extra` bytes of 0xAA after the checksum, so the scan finds bytes beyond it.
std::vector<uint8_t> Append(std::vector<uint8_t> c, size_t extra) {
  c.insert(c.end(), extra, 0xAA);
  return c;
}

// Drops the last `fewer` bytes; with 4 this removes the checksum, which the scan reports as -4
// bytes remaining. `fewer` must not exceed the size.
std::vector<uint8_t> Cut(std::vector<uint8_t> c, size_t fewer) {
  c.resize(c.size() - fewer);
  return c;
}

}  // namespace

TEST(BirdFileScan, ContentShapes) {
  const std::vector<Block> two = {CodeBlock(0, 0x1000, Pattern(10)), CodeBlock(1, 0x2000, Pattern(20))};
  // A declared block that claims 100 bytes while only 3 follow.
  std::vector<uint8_t> overlong = birdwriter::EncodeBlocks({CodeBlock(1, 0, Pattern(8))});
  overlong = WithCount(overlong, 2);
  // The second header is a type byte then a big-endian length of 0x64 = 100, followed by only
  // three data bytes and no checksum, so only the first block can be indexed.
  overlong.insert(overlong.end(), {0x01, 0x00, 0x00, 0x00, 0x64, 1, 2, 3});

  // In "shorter than the count", two bytes cannot hold the four-byte count. In the megabyte of
  // zeros the count is 0, so every byte after it is left over. Declaring 2^32-1 blocks indexes
  // BirdFile::MAX_BLOCKS of them, and blockCount stops at the same bound.
  const ContentCase cases[] = {
      {"well formed", Content(two), true, 2, "File checksum"},
      {"count 3, two blocks", WithCount(Content(two), 3), false, 2,
       "mismatch in number of blocks. (2 != 3)"},
      {"five bytes after the checksum", Append(Content(two), 5), false, 2, "(5 bytes remaining)"},
      {"checksum missing", Cut(Content(two), 4), false, 2, "(-4 bytes remaining)"},
      {"block runs past the end", overlong, false, 1, "runs past the end"},
      {"shorter than the count", {0, 0}, false, 0, "mismatch in data size"},
      {"no blocks", Content({}), true, 0, ""},
      // Indexing stops at the declared count and at the bound, so a run of empty blocks
      // (five zero bytes each) costs no record per block.
      {"count 1, two blocks", WithCount(Content(two), 1), false, 1, "bytes remaining"},
      {"a megabyte of zeros", std::vector<uint8_t>(1 << 20, 0), false, 0, "bytes remaining"},
      {"zeros declaring 2^32-1 blocks", WithCount(std::vector<uint8_t>(1 << 20, 0), 0xFFFFFFFF), false,
       BirdFile::MAX_BLOCKS, "mismatch in number of blocks"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps one case's log lines out of the next case's check.
    LogCapture log;
    BirdFile f;
    // Loading succeeds even where the scan fails, so the scan is run again on the loaded buffer to
    // check its own result and counts.
    ASSERT_TRUE(LoadImage(f, birdwriter::Wrap(c.content))) << c.name;
    EXPECT_EQ(f.ScanBlocks(f.buffer.get(), f.bufferSize), c.scanOk) << c.name;
    EXPECT_EQ(f.blocks.size(), c.blocks) << c.name;
    EXPECT_EQ(f.blockCount, c.blocks) << c.name;
    // An empty expected line is found in any text, so those cases check no log line.
    EXPECT_NE(log.text().find(c.log), std::string::npos) << c.name << "\n" << log.text();
    // Every indexed block, even from malformed content, must lie wholly inside the loaded buffer.
    for (const auto& b : f.blocks) {
      EXPECT_GE(b.data, f.buffer.get()) << c.name;
      EXPECT_LE(b.data + b.length, f.buffer.get() + f.bufferSize) << c.name;
    }
  }
}

TEST(BirdFileScan, BlockFieldsAndChecksum) {
  // The last block is raw: type 9, flags 7 and two bytes of data.
  std::vector<uint8_t> content = Content({CodeBlock(0, 0x10000000, Pattern(6), 5),
                                          CodeBlock(1, 0x0000A000, Pattern(9), 0),
                                          SerialOffsetsBlock(0x10, 0x20), {9, 7, {1, 2}}});
  BirdFile f;
  ASSERT_TRUE(LoadImage(f, birdwriter::Wrap(content)));
  ASSERT_EQ(f.blocks.size(), 4u);
  EXPECT_EQ(f.blocks[0].type, 0);
  EXPECT_EQ(f.blocks[0].flags, 5);
  // The length counts the four-byte address word as well as the six data bytes: 4 + 6 = 10.
  EXPECT_EQ(f.blocks[0].length, 10u);
  EXPECT_EQ(f.blocks[0].address, 0x10000000u);
  EXPECT_EQ(f.blocks[1].address, 0xA000u);
  EXPECT_EQ(f.blocks[2].address, 0u);  // only code blocks carry an address
  EXPECT_EQ(f.blocks[3].type, 9);      // unknown types are kept
  EXPECT_EQ(f.blocks[3].flags, 7);
  // The checksum is the last four bytes of the content, read big-endian by GetInt.
  EXPECT_EQ(f.checksum, GetInt(content.data() + content.size() - 4));
  EXPECT_TRUE(f.hasSerialOffsets);
  EXPECT_EQ(f.serialNumberOffset, 0x10u);
  EXPECT_EQ(f.descriptorOffset, 0x20u);
  // Only one of the two code blocks is a firmware block; no loader-start block was written.
  EXPECT_EQ(f.FindBlocks(BirdFile::BLOCK_FIRMWARE).size(), 1u);
  EXPECT_TRUE(f.FindBlocks(BirdFile::BLOCK_LOADER_START).empty());

  // Moving keeps the blocks pointing into the moved buffer.
  unsigned char* data = f.blocks[1].data;
  BirdFile moved(std::move(f));
  EXPECT_EQ(moved.blocks[1].data, data);
  // The moved object points at the same bytes at the same offset, so the buffer was moved rather
  // than copied.
  EXPECT_EQ(moved.blocks[1].data, moved.buffer.get() + (data - moved.buffer.get()));
  // A code block's data begins with its address, stored big-endian.
  EXPECT_EQ(GetInt(moved.blocks[1].data), 0xA000u);
}

TEST(BirdFileLoad, StreamsAndFiles) {
  TempDir dir;
  auto good = Image({CodeBlock(1, 0, Pattern(64))});
  auto badVersion = good;
  // Byte 5 is the second byte of the format word.
  badVersion[5] = 0;
  auto badSignature = good;
  std::memcpy(badSignature.data(), "BIRD", 4);
  auto truncated = std::vector<uint8_t>(good.begin(), good.end() - 10);
  // The header alone has no stream after it.
  auto headerOnly = std::vector<uint8_t>(good.begin(), good.begin() + 6);
  // A correct header followed by 40 bytes that are not a zlib stream.
  auto garbage = std::vector<uint8_t>(good.begin(), good.begin() + 6);
  garbage.insert(garbage.end(), 40, 0x55);

  // VerifyFile judges only the header. The three cases with a good header but a broken or missing
  // stream verify and still fail to load. The two with a changed header fail to verify but still
  // load.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool verifies;
    bool loads;
    const char* log;
  } cases[] = {
      {"good", good, true, true, "Loading File"},
      {"version byte 0", badVersion, false, true, ""},
      {"wrong signature still loads", badSignature, false, true, ""},
      {"six-byte header only", headerOnly, true, false, "too short"},
      {"stream cut short", truncated, true, false, "Error (-3) decompressing"},
      {"not a zlib stream", garbage, true, false, "decompressing bird file"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same path.
    std::string path = dir / "f.bird";
    fwtest::WriteBytes(path, c.bytes);
    LogCapture log;
    EXPECT_EQ(BirdFile::VerifyFile(path.c_str()), c.verifies) << c.name;
    BirdFile f;
    f.path = path;
    EXPECT_EQ(f.Load(), c.loads) << c.name;
    EXPECT_NE(log.text().find(c.log), std::string::npos) << c.name << "\n" << log.text();
    // The constructor that takes a path throws std::runtime_error exactly in the cases where Load
    // returns false.
    if (c.loads) EXPECT_NO_THROW(BirdFile{path.c_str()}) << c.name;
    else EXPECT_THROW(BirdFile{path.c_str()}, std::runtime_error) << c.name;
  }

  // A file too large to hold a bounded stream is refused before it is read (sparse here).
  std::string huge = dir / "huge.bird";
  fwtest::WriteBytes(huge, good);
  // Extending the file by truncate makes it one byte over MAX_FILE_SIZE without writing the bytes,
  // and Load must refuse it by its size alone.
  ASSERT_EQ(truncate(huge.c_str(), BirdFile::MAX_FILE_SIZE + 1), 0);
  {
    LogCapture log;
    BirdFile f;
    f.path = huge;
    EXPECT_FALSE(f.Load());
    EXPECT_NE(log.text().find("more than a bird file can be"), std::string::npos) << log.text();
  }

  LogCapture log;
  std::string missing = dir / "missing.bird";
  // A missing file fails VerifyFile, makes the constructor throw a fixed message and logs its
  // path.
  EXPECT_FALSE(BirdFile::VerifyFile(missing.c_str()));
  try {
    BirdFile f(missing.c_str());
    FAIL() << "a missing file loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to load bird data");
  }
  EXPECT_NE(log.text().find("BIRD file not found [" + missing + "]"), std::string::npos) << log.text();
}

// A FIFO (or any non-regular file) is refused before it is opened: opening one to read
// would wait for a writer for ever. A watchdog plays that writer if a read does block, so
// the test ends either way.
TEST(BirdFileLoad, NonRegularFilesAreRefusedWithoutBlocking) {
  TempDir dir;
  const std::string fifo = dir / "fifo.bird";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // `done` stops the watchdog; `unblocked` counts opens that found a reader waiting on the FIFO.
  std::atomic<bool> done{false};
  std::atomic<int> unblocked{0};
  std::thread watchdog([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The watchdog waits five seconds before acting, so a prompt refusal never meets a writer.
    auto blockedAfter = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      if (std::chrono::steady_clock::now() >= blockedAfter) {
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // succeeds only with a reader waiting
        if (fd >= 0) {
          ++unblocked;
          close(fd);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_FALSE(BirdFile::VerifyFile(fifo.c_str()));
  // The directory that holds the FIFO must be refused as well, since it is not a regular file
  // either.
  for (const std::string& path : {fifo, dir.path}) {
    BirdFile f;
    f.path = path;
    EXPECT_FALSE(f.Load()) << path;
  }
  done = true;
  watchdog.join();
  // A nonzero count means some call sat on the FIFO as a reader until the watchdog opened it.
  EXPECT_EQ(unblocked, 0) << "a read blocked on the FIFO";
}

// Padded firmware compresses far better than 8:1; such files must load, and content past the
// size bound must be refused.
TEST(BirdFileLoad, CompressionRatioAndBound) {
  // One MiB of 0xFF with a single different byte compresses to under an eighth of its size, as the
  // next assertion requires.
  std::vector<uint8_t> code(1 << 20, 0xFF);
  code[1000] = 0x12;
  auto image = Image({CodeBlock(1, 0, code)});
  ASSERT_LT(image.size() * 8, code.size());
  BirdFile f;
  ASSERT_TRUE(LoadImage(f, image));
  ASSERT_EQ(f.blocks.size(), 1u);
  // The length is the 1 MiB of code plus the four-byte address word.
  EXPECT_EQ(f.blocks[0].length, code.size() + 4);
  EXPECT_EQ(f.blocks[0].data[4 + 1000], 0x12);

  // One byte over MAX_CONTENT_SIZE, compressed at level 1; the stream itself is small.
  std::vector<uint8_t> huge(BirdFile::MAX_CONTENT_SIZE + 1, 0);
  uLongf zlen = compressBound(static_cast<uLong>(huge.size()));
  std::vector<uint8_t> z(6 + zlen);
  std::memcpy(z.data(), "bird\x01\x01", 6);
  ASSERT_EQ(compress2(z.data() + 6, &zlen, huge.data(), static_cast<uLong>(huge.size()), 1), Z_OK);
  z.resize(6 + zlen);
  LogCapture log;
  BirdFile big;
  EXPECT_FALSE(LoadImage(big, z));
  // A refused load leaves the buffer empty.
  EXPECT_EQ(big.bufferSize, 0u);
  // 67108864 bytes is 64 MiB.
  EXPECT_NE(log.text().find("exceeds 67108864 bytes"), std::string::npos) << log.text();
}

TEST(BirdFileIdentity, Fields) {
  // `build`, `version`, `serial` and `model` are the values each getter must return for the
  // identity block.
  struct Case {
    const char* name;
    Block identity;
    unsigned build;
    const char* version;
    unsigned serial;
    const char* model;
  } cases[] = {
      {"padded fields", IdentityBlock("000123", "2.12.3", 0x40F5849A, "ABC"), 123, "2.12.3",
       0x40F5849A, "ABC"},
      {"full-width fields", IdentityBlock("000000004000000", "v1 beta", 0xAB, "SIXTEENCHARSMODL"),
       4000000, "v1", 0xAB, "SIXTEENCHARSMODL"},
      // A block too short for the later fields gives only the fields it holds.
      {"only the build field", {4, 0, std::vector<uint8_t>{'4', '2', ' ', ' ', ' ', ' ', ' ', ' ',
                                                           ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}},
       42, "", 0, ""},
      {"empty block", {4, 0, {}}, 0, "", 0, ""},
  };
  for (const auto& c : cases) {
    BirdFile f;
    // A second identity block follows, and every value must come from the first.
    ASSERT_TRUE(LoadImage(f, Image({c.identity, IdentityBlock("999", "9.9.9", 0x99, "LATER")})))
        << c.name;
    EXPECT_EQ(f.GetBuild(), c.build) << c.name;
    EXPECT_EQ(f.GetVersion(), c.version) << c.name;
    EXPECT_EQ(f.GetSerialNumber(), c.serial) << c.name;
    // The serial number must match exactly; one more must fail. For an empty block, 0 matches and
    // 1 does not.
    EXPECT_TRUE(f.ValidateSerialNumber(c.serial)) << c.name;
    EXPECT_FALSE(f.ValidateSerialNumber(c.serial + 1)) << c.name;
    EXPECT_EQ(f.GetModel(), c.model) << c.name;
  }

  // With no identity block, every getter gives zero or empty, and no model name matches.
  BirdFile none;
  ASSERT_TRUE(LoadImage(none, Image({CodeBlock(1, 0, Pattern(4))})));
  EXPECT_EQ(none.GetBuild(), 0u);
  EXPECT_EQ(none.GetSerialNumber(), 0u);
  EXPECT_EQ(none.GetVersion(), "");
  EXPECT_FALSE(none.ValidateModel("ABC"));
}

// The comparison runs over the length of the given name: "AB" and "" match "ABC", while "ABCD" and
// a name with trailing spaces do not.
TEST(BirdFileIdentity, ModelComparesOverTheGivenName) {
  BirdFile f;
  ASSERT_TRUE(LoadImage(f, Image({IdentityBlock("1", "1", 1, "ABC")})));
  struct {
    const char* given;
    bool match;
  } cases[] = {{"ABC", true}, {"AB", true}, {"ABCD", false}, {"XBC", false},
               {"ABC              ", false}, {"", true}};
  for (const auto& c : cases) EXPECT_EQ(f.ValidateModel(c.given), c.match) << "[" << c.given << "]";
  // A null name never matches.
  EXPECT_FALSE(f.ValidateModel(nullptr));
  LogCapture log;
  f.ValidateModel("ABC");
  EXPECT_NE(log.text().find("Model matches model number ([ABC] == [ABC])"), std::string::npos);
}

TEST(BirdFileSerial, Patch) {
  // Distinct bytes B0 to B3 make the byte order of the written word visible.
  const uint32_t serial = 0xB3B2B1B0;
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    bool result;
    // Expected bytes: (block index, code offset, bytes)
    std::vector<std::tuple<int, uint32_t, std::vector<uint8_t>>> expect;
  };
  // Firmware blocks are filled with 0xEE, so any byte that was written stands out.
  auto fw = [](uint32_t addr, size_t n) { return CodeBlock(1, addr, std::vector<uint8_t>(n, 0xEE)); };
  // The descriptor holds the serial number as hex text, one character every second byte, and the
  // 0xEE bytes between the characters stay as they were.
  const std::vector<uint8_t> descriptor = {'B', 0xEE, '3', 0xEE, 'B', 0xEE, '2', 0xEE,
                                           'B', 0xEE, '1', 0xEE, 'B', 0xEE, '0', 0xEE};
  // Offsets are target addresses, and a block covers its address up to its address plus its code
  // size. For example, 0x1010 falls in the block at 0x1000, at offset 0x10. A word at 0xFFFFFFFE
  // would run past 2^32, so it is written nowhere, yet the call still returns true.
  Case cases[] = {
      {"serial word, little-endian", {fw(0, 0x200), SerialOffsetsBlock(0x100, 0)}, true,
       {{0, 0x100, {0xB0, 0xB1, 0xB2, 0xB3}}, {0, 0xFC, {0xEE, 0xEE, 0xEE, 0xEE}}, {0, 0x104, {0xEE}}}},
      {"word and descriptor", {fw(0, 0x200), SerialOffsetsBlock(0x100, 0x180)}, true,
       {{0, 0x100, {0xB0, 0xB1, 0xB2, 0xB3}}, {0, 0x180, descriptor}, {0, 0x190, {0xEE}}}},
      {"word in the second block", {fw(0, 0x100), fw(0x1000, 0x100), SerialOffsetsBlock(0x1010, 0)},
       true, {{1, 0x10, {0xB0, 0xB1, 0xB2, 0xB3}}, {0, 0x10, {0xEE, 0xEE, 0xEE, 0xEE}}}},
      {"word in no block still succeeds", {fw(0, 0x100), SerialOffsetsBlock(0x5000, 0)}, true, {}},
      {"word across the block's end", {fw(0, 0x100), SerialOffsetsBlock(0xFE, 0)}, true,
       {{0, 0xFC, {0xEE, 0xEE, 0xEE, 0xEE}}}},
      {"word as the last four bytes", {fw(0, 0x100), SerialOffsetsBlock(0xFC, 0)}, true,
       {{0, 0xFC, {0xB0, 0xB1, 0xB2, 0xB3}}}},
      {"descriptor alone in no block", {fw(0, 0x100), SerialOffsetsBlock(0, 0x5000)}, false, {}},
      {"descriptor across the block's end", {fw(0, 0x100), SerialOffsetsBlock(0, 0xF8)}, false,
       {{0, 0xF8, {0xEE}}}},
      {"descriptor alone in a block", {fw(0x200, 0x100), SerialOffsetsBlock(0, 0x200)}, true,
       {{0, 0, descriptor}}},
      {"loader blocks are not patched", {CodeBlock(0, 0, std::vector<uint8_t>(0x100, 0xEE)),
                                         SerialOffsetsBlock(0x10, 0)}, false,
       {{0, 0x10, {0xEE, 0xEE, 0xEE, 0xEE}}}},
      {"both offsets zero", {fw(0, 0x100), SerialOffsetsBlock(0, 0)}, false, {}},
      {"offset near the top of the address space", {fw(0xFFFFFF00, 0xFC), SerialOffsetsBlock(0xFFFFFFFE, 0)},
       true, {{0, 0xF8, {0xEE, 0xEE, 0xEE, 0xEE}}}},
  };
  for (const auto& c : cases) {
    BirdFile f;
    ASSERT_TRUE(LoadImage(f, Image(c.blocks))) << c.name;
    EXPECT_EQ(f.ReplaceSerialNumber(serial), c.result) << c.name;
    // Firmware blocks come first and loader blocks follow, so the indices in `expect` count the
    // firmware blocks first.
    auto code = f.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    auto loaders = f.FindBlocks(BirdFile::BLOCK_LOADER);
    code.insert(code.end(), loaders.begin(), loaders.end());
    for (const auto& e : c.expect) {
      const BirdBlock& b = code[static_cast<size_t>(std::get<0>(e))];
      const auto& bytes = std::get<2>(e);
      // Each expected range, after the four-byte address word, must fit inside its block.
      ASSERT_LE(std::get<1>(e) + bytes.size() + 4, b.length) << c.name;
      std::vector<uint8_t> got(b.data + 4 + std::get<1>(e), b.data + 4 + std::get<1>(e) + bytes.size());
      EXPECT_EQ(got, bytes) << c.name;
    }
    // Nothing outside the firmware code is touched: the offsets block follows the code.
    auto offsets = f.FindBlocks(BirdFile::BLOCK_SERIAL_OFFSETS);
    ASSERT_EQ(offsets.size(), 1u) << c.name;
    // The offsets block still holds the eight bytes it was written with.
    EXPECT_EQ(std::vector<uint8_t>(offsets[0].data, offsets[0].data + 8), c.blocks.back().data) << c.name;
    // With no bytes expected, every code byte must still be 0xEE, so nothing was written anywhere.
    if (c.expect.empty()) {
      for (const auto& b : code)
        EXPECT_EQ(std::vector<uint8_t>(b.data + 4, b.data + b.length), std::vector<uint8_t>(b.length - 4, 0xEE))
            << c.name;
    }
  }
}

TEST(BirdFileCipher, DecodeChainsOverEachFirmwareBlock) {
  const unsigned key[4] = {0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10};
  // K is the key as bytes, with each word taken big-endian: 0x01020304 gives 1, 2, 3, 4.
  const uint8_t K[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<uint8_t> cipher = Pattern(40, 0x31);
  BirdFile f;
  // Firmware, loader, firmware: only the two firmware blocks are decoded.
  ASSERT_TRUE(LoadImage(f, Image({CodeBlock(1, 0x12345678, cipher), CodeBlock(0, 0, cipher),
                                   CodeBlock(1, 0x100, cipher)})));
  ASSERT_TRUE(f.DecodeFirmwareBlocks(key));
  for (int i : {0, 2}) {
    const BirdBlock& b = f.blocks[static_cast<size_t>(i)];
    const uint8_t* plain = b.data + 4;
    // Each plain byte is the cipher byte XOR key byte i % 16 XOR the previous plain byte; the
    // first byte of each block has no previous byte. For byte 39, 39 % 16 = 7 gives K[7].
    EXPECT_EQ(plain[0], cipher[0] ^ K[0]) << "block " << i;
    EXPECT_EQ(plain[1], cipher[1] ^ K[1] ^ plain[0]) << "block " << i;
    EXPECT_EQ(plain[15], cipher[15] ^ K[15] ^ plain[14]) << "block " << i;
    EXPECT_EQ(plain[16], cipher[16] ^ K[0] ^ plain[15]) << "block " << i;
    EXPECT_EQ(plain[39], cipher[39] ^ K[7] ^ plain[38]) << "block " << i;
  }
  // The address word is not decoded.
  EXPECT_EQ(GetInt(f.blocks[0].data), 0x12345678u);
  // The loader block keeps its cipher bytes.
  EXPECT_EQ(std::vector<uint8_t>(f.blocks[1].data + 4, f.blocks[1].data + 44), cipher);
}

TEST(BirdFileDiagnostics, VectorChecksumPatternAndDump) {
  std::vector<uint8_t> code(64, 0);
  // Vector words 0 to 7 hold the values 1 to 8 little-endian. Their sum is 36, not zero, so the
  // table starts out invalid.
  for (int w = 0; w < 8; ++w) code[4 * static_cast<size_t>(w)] = static_cast<uint8_t>(w + 1);
  // The code then ends with the bytes C0 DE 00 00.
  code[60] = 0xC0;
  code[61] = 0xDE;
  BirdFile f;
  ASSERT_TRUE(LoadImage(f, Image({CodeBlock(1, 0, code), CodeBlock(1, 0x40, code)})));
  EXPECT_FALSE(f.HasValidVectorTable());
  ASSERT_TRUE(f.ReplaceVectorChecksum());
  // Words 0-6 sum to 1+2+...+7 = 28; word 7 becomes -28, so all eight sum to zero.
  EXPECT_EQ(GetInt(f.blocks[0].data + 4 + 28), 0xE4FFFFFFu);
  EXPECT_TRUE(f.HasValidVectorTable());
  f.blocks[0].data[4 + 20] ^= 1;  // word 5 is part of the rule
  EXPECT_FALSE(f.HasValidVectorTable());
  // The block at 0x40 keeps the value 8 in word 7.
  EXPECT_EQ(f.blocks[1].data[4 + 28], 8);  // blocks away from address 0 stay as they were

  const unsigned char atEnd[] = {0xC0, 0xDE, 0, 0};
  const unsigned char absent[] = {0xDE, 0xAD};
  // C0 DE 00 00 are the last four code bytes of both blocks; DE AD occurs in neither block.
  EXPECT_TRUE(f.ValidateData(atEnd, 4));
  EXPECT_FALSE(f.ValidateData(absent, 2));

  BirdFile small;
  // A single block of type 5 holding 'A', a zero byte and 'B'.
  ASSERT_TRUE(LoadImage(small, Image({{5, 0, {'A', 0x00, 'B'}}})));
  small.path = "x.bird";
  char* text = nullptr;
  size_t size = 0;
  // open_memstream gathers the dump in memory, and the text is read after fclose.
  FILE* out = open_memstream(&text, &size);
  EXPECT_TRUE(small.DumpBlocks(BirdFile::BLOCK_LOADER_START, out));
  fclose(out);
  // The dump names the path, then shows each row as an offset, the hex bytes and a text column in
  // which the zero byte shows as a blank.
  EXPECT_EQ(std::string(text, size), "BIRDFILE: BLOCK DUMP [x.bird]\n \r\n000000: 41 00 42  A B\n\n");
  free(text);
}
