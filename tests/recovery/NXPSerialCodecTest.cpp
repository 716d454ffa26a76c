// The serial ISP client's pure parts: line timing, UU coding, copy lengths, the sector map,
// return-code texts, and the argument checks that must refuse before anything is sent.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "NXPSerialClass.h"

TEST(NXPSerialCodec, WaitTime) {
  EXPECT_EQ(WAIT_TIME_MS(14, 115200), 2u);
  EXPECT_EQ(WAIT_TIME_MS(100, 9600), 96u);
  EXPECT_EQ(WAIT_TIME_MS(100, 0), 1u);
}

TEST(NXPSerialCodec, UuEncodeKnownLines) {
  char out[64];
  EXPECT_EQ(NXPSerialClass::uuencode(out, reinterpret_cast<const unsigned char*>("Cat"), 3), 3u);
  EXPECT_STREQ(out, "#0V%T");
  const unsigned char zeros[3] = {0, 0, 0};
  NXPSerialClass::uuencode(out, zeros, 3);
  EXPECT_STREQ(out, "#````");
  EXPECT_EQ(NXPSerialClass::uuchar(0), '`');
  EXPECT_EQ(NXPSerialClass::uuchar(1), '!');
}

TEST(NXPSerialCodec, UuRoundTripEveryLength) {
  std::mt19937 rng(7);
  for (unsigned n = 1; n <= NXPSerialClass::MAX_BYTES_PER_LINE; ++n) {
    unsigned char data[45], back[45];
    for (unsigned i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(rng());
    char line[64];
    ASSERT_EQ(NXPSerialClass::uuencode(line, data, n), n);
    ASSERT_EQ(std::strlen(line), 1 + (n + 2) / 3 * 4) << n;
    std::memset(back, 0xAA, sizeof back);
    ASSERT_EQ(NXPSerialClass::uudecode(back, n, line), n) << n;
    EXPECT_EQ(std::memcmp(back, data, n), 0) << n;
    // A line that needs more room than given is refused whole.
    EXPECT_EQ(NXPSerialClass::uudecode(back, n - 1, line), 0u) << n;
  }
  // Space and grave accent both stand for 0; a line cut short stops decoding.
  unsigned char out[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(NXPSerialClass::uudecode(out, 8, "#    "), 3u);
  EXPECT_EQ(out[0] | out[1] | out[2], 0);
  EXPECT_EQ(NXPSerialClass::uudecode(out, 8, "&0V%T"), 3u);
}

TEST(NXPSerialCodec, CopyLengthsAndSectors) {
  const unsigned lengths[][2] = {{1, 256}, {256, 256}, {257, 512}, {1000, 1024}, {1025, 4096}, {4096, 4096}, {5000, 5000}};
  for (auto& row : lengths) EXPECT_EQ(NXPSerialClass::CopyLength(row[0]), row[1]) << row[0];
  const unsigned sectors[][2] = {{0, 0}, {0xFFF, 0}, {0x1000, 1}, {0xFFFF, 15}, {0x10000, 16}, {0x17FFF, 16},
                                 {0x18000, 17}, {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFF, 30}};
  for (auto& row : sectors) EXPECT_EQ(NXPSerialClass::SectorFromAddress(row[0]), row[1]) << std::hex << row[0];
}

TEST(NXPSerialCodec, ReturnCodeTexts) {
  EXPECT_STREQ(NXPSerialClass::GetErrorText("9"), "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION");
  EXPECT_STREQ(NXPSerialClass::GetErrorText("0x13\r\n"), "CODE_READ_PROTECTION_ENABLED");
  EXPECT_STREQ(NXPSerialClass::GetErrorText("25"), "Unknown error");
  EXPECT_STREQ(NXPSerialClass::GetErrorText("-1"), "Unknown error");
  NXPSerialClass isp;
  isp.echo = true;
  EXPECT_EQ(isp.GetErrorIndex(2), 0);
  EXPECT_EQ(isp.GetErrorIndex(10), 7);
  isp.echo = false;
  EXPECT_EQ(isp.GetErrorIndex(10), 0);
}

// Wrong arguments are refused before anything is written: the pty stays empty.
TEST(NXPSerialCodec, ArgumentChecksSendNothing) {
  int master = -1, slave = -1;
  char name[128];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  NXPSerialClass isp;
  ASSERT_EQ(isp.Connect(name, 115200), aErrNone);
  EXPECT_EQ(isp.baudRate, 115200u);
  unsigned char data[8] = {};
  EXPECT_EQ(isp.CopyToFlash(0, 0x10001000, 2048), aErrParam);
  EXPECT_EQ(isp.CopyToFlash(0x104, 0x10001000, 256), aErrParam);
  EXPECT_EQ(isp.Write(0x10001000, 0, data), aErrParam);
  EXPECT_EQ(isp.Write(0x10001000, 6, data), aErrParam);
  EXPECT_EQ(isp.Read(0, 3, data), aErrParam);
  EXPECT_EQ(isp.Prepare(5, 4), aErrParam);
  EXPECT_EQ(isp.Erase(5, 4), aErrParam);
  EXPECT_EQ(isp.SetBaudRate(100000), aErrParam);
  pollfd pending = {master, POLLIN, 0};
  EXPECT_EQ(poll(&pending, 1, 0), 0);
  // Rates map to the table; above its top they are refused instead of falling back.
  const unsigned rates[][2] = {{100000, 115200}, {0, 2400}, {230400, 230400}, {9600, 9600}};
  for (auto& row : rates) {
    ASSERT_EQ(isp.Connect(name, row[0]), aErrNone) << row[0];
    EXPECT_EQ(isp.baudRate, row[1]) << row[0];
  }
  EXPECT_EQ(isp.Connect(name, 460800), aErrParam);
  EXPECT_EQ(isp.stream, nullptr);
  close(master);
  close(slave);
}
