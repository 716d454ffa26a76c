// The download protocol's packets and answers, and SDPLoader's exchanges over a scripted
// transport (the real transports are exercised against qwsim in the integration tests).
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "SDPLoader.h"

using Bytes = std::vector<unsigned char>;

namespace {

// Copy of a with b appended; answers are built as the HAB word followed by a four-byte status.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A chip on a serial line, scripted: answers queued per read, every write recorded.
struct ScriptedLine : Serial_SDPLoader {
  // The containers belong to the test and are reached by pointer, so they can be checked after the
  // transport is handed to an SDPLoader.
  ScriptedLine(std::vector<Bytes>* w, std::deque<long>* r, std::deque<Bytes>* a)
      : Serial_SDPLoader("/nonexistent"), writes(w), results(r), answers(a) {}
  bool init() override { return true; }
  // A queued result replaces this write's return value, which scripts short (500) or failed (-1)
  // writes; with the queue empty every write reports its full size.
  long writeData(const Bytes& p) override {
    writes->push_back(p);
    if (!results->empty()) {
      long r = results->front();
      results->pop_front();
      return r;
    }
    return static_cast<long>(p.size());
  }
  // One queued answer per call; an empty answer and an empty queue both read as 0 bytes, which is
  // how silence is scripted.
  long readData(Bytes& out, unsigned int) override {
    if (answers->empty()) return 0;
    Bytes a = answers->front();
    answers->pop_front();
    out.insert(out.end(), a.begin(), a.end());
    return static_cast<long>(a.size());
  }
  std::vector<Bytes>* writes;
  std::deque<long>* results;
  std::deque<Bytes>* answers;
};

const Bytes kHab = {0x56, 0x78, 0x78, 0x56};
// Answer to the status request, the first one queued in each exchange.
const Bytes kOk = cat(kHab, {0xF0, 0xF0, 0xF0, 0xF0});
// Completion word expected after the last data packet.
const Bytes kDone = cat(kHab, {0x88, 0x88, 0x88, 0x88});

}  // namespace

// Each command is 17 bytes: 1, the command byte twice, the address big-endian, then for write and
// read a 0x20 byte and a big-endian count, so 2500 becomes 00 00 09 C4.
TEST(SDPPacket, CommandPackets) {
  Bytes status(17, 0);
  status[0] = 1;
  status[1] = status[2] = 5;
  EXPECT_EQ(SDPLoader::_createStatusPacket(), status);
  Bytes jump = {1, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(SDPLoader::_createJumpPacket(0x20000400), jump);
  Bytes write = {1, 4, 4, 0x20, 0x00, 0x04, 0x00, 0x20, 0x00, 0x00, 0x09, 0xC4, 0, 0, 0, 0, 0};
  EXPECT_EQ(SDPLoader::_createWriteFilePacket(0x20000400, 2500), write);
  Bytes read = {1, 1, 1, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 4, 0, 0, 0, 0, 0};
  EXPECT_EQ(SDPLoader::_create4ByteReadRegisterPacket(0x401F4410), read);
}

TEST(SDPPacket, AnswerWords) {
  HID_SDPLoader hid(0x1FC9, 0x0130);
  Serial_SDPLoader serial("/nonexistent");
  struct Row {
    SDPLoader_Interface* transport;
    size_t size;
    bool complete;
    unsigned int word;
  } rows[] = {{&hid, 69, false, 0}, {&hid, 70, true, 0x0D0C0B0A}, {&hid, 71, false, 0},
              {&serial, 7, false, 0}, {&serial, 8, true, 0x07060504}};
  for (const Row& row : rows) {
    Bytes answer(row.size);
    // HID rows hold 4, 5, 6 upward, so bytes 6 to 9 read little-endian give 0x0D0C0B0A; serial
    // rows hold 0, 1, 2 upward and bytes 4 to 7 give 0x07060504. A size one off either way is
    // refused and leaves value 0.
    for (size_t i = 0; i < row.size; ++i) answer[i] = static_cast<unsigned char>(i + (row.size >= 69 ? 4 : 0));
    unsigned int value = 0;
    EXPECT_EQ(row.transport->getDataFromBuffer(answer, 0, value), row.complete) << row.size;
    EXPECT_EQ(value, row.word) << row.size;
  }
  unsigned int value = 0;
  EXPECT_FALSE(serial.getDataFromBuffer(Bytes(200), 16, value));
}

// With no transport init returns 1; null is refused, and a second transport is refused once one is
// set.
TEST(SDPPacket, TransportOwnership) {
  SDPLoader loader;
  EXPECT_EQ(loader.init(), 1);
  EXPECT_FALSE(loader.setLoader(nullptr));
  EXPECT_TRUE(loader.setLoader(new Serial_SDPLoader("/nonexistent")));
  Serial_SDPLoader second("/nonexistent");
  EXPECT_FALSE(loader.setLoader(&second));
  EXPECT_EQ(loader.init(), 6);  // not a terminal
}

TEST(SDPPacket, WriteLoaderSplitsIntoDataPackets) {
  struct Row {
    size_t size;
    std::vector<size_t> packets;
  } rows[] = {{2500, {1025, 1025, 453}}, {1024, {1025}}, {1, {2}}};
  // Each data packet is a 2 followed by up to 1024 image bytes: 2500 = 1024 + 1024 + 452 gives
  // packets of 1025, 1025 and 453 bytes.
  for (const Row& row : rows) {
    std::vector<Bytes> writes;
    std::deque<long> results;
    // Script: the status answer, one empty read per data packet, then the completion word.
    std::deque<Bytes> answers = {kOk};
    for (size_t i = 0; i < row.packets.size(); ++i) answers.push_back({});  // nothing between packets
    answers.push_back(kDone);
    SDPLoader loader;
    loader.setLoader(new ScriptedLine(&writes, &results, &answers));
    Bytes image(row.size);
    // Position-dependent bytes make a dropped or reordered chunk show in the comparison below.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(loader.writeLoader(image, 0x20000400), 0) << row.size;
    // writes[0] is the status request and writes[1] the write-file command.
    ASSERT_EQ(writes.size(), 2 + row.packets.size());
    EXPECT_EQ(writes[1], SDPLoader::_createWriteFilePacket(0x20000400, static_cast<unsigned>(row.size)));
    Bytes sent;
    for (size_t i = 0; i < row.packets.size(); ++i) {
      EXPECT_EQ(writes[2 + i].size(), row.packets[i]) << row.size;
      EXPECT_EQ(writes[2 + i][0], 2);
      sent.insert(sent.end(), writes[2 + i].begin() + 1, writes[2 + i].end());
    }
    EXPECT_EQ(sent, image);
  }
}

TEST(SDPPacket, WriteLoaderOutcomes) {
  struct Row {
    const char* name;
    std::deque<long> results;  // write results in order (status, command, data...)
    std::deque<Bytes> answers;
    int expected;
  } rows[] = {
      {"no answer to the status request", {}, {}, 2},
      {"status answered on the third attempt", {}, {{}, {}, kOk, {}, {}, {}, kDone}, 0},
      {"the chip reports during the transfer", {}, {kOk, {}, kHab}, 3},
      {"a short data write", {17, 17, 500}, {kOk}, 3},
      {"a failed data write", {17, 17, -1}, {kOk}, 3},
      {"no completion word", {}, {kOk, {}, {}, {}, kOk}, 4},
  };
  // Taken by reference because the transport consumes row.results and row.answers through
  // pointers.
  for (Row& row : rows) {
    std::vector<Bytes> writes;
    SDPLoader loader;
    loader.setLoader(new ScriptedLine(&writes, &row.results, &row.answers));
    EXPECT_EQ(loader.writeLoader(Bytes(2500, 0x5A), 0x20000400), row.expected) << row.name;
  }
}

TEST(SDPPacket, FingerprintWords) {
  std::vector<Bytes> writes;
  std::deque<long> results;
  // The two words read little-endian are 0x11223344 and 0x55667788; the first becomes the low half
  // of id.
  std::deque<Bytes> answers = {kOk, cat(kHab, {0x44, 0x33, 0x22, 0x11}), cat(kHab, {0x88, 0x77, 0x66, 0x55})};
  SDPLoader loader;
  loader.setLoader(new ScriptedLine(&writes, &results, &answers));
  unsigned long id = 0;
  ASSERT_EQ(loader.getFingerprint(id), 0);
  EXPECT_EQ(id, 0x5566778811223344ul);
  std::deque<Bytes> partial = {kOk, cat(kHab, {1, 2, 3, 4}), kHab};
  SDPLoader second;
  second.setLoader(new ScriptedLine(&writes, &results, &partial));
  id = 0;
  EXPECT_EQ(second.getFingerprint(id), 7);
}
