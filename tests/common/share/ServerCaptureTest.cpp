// What the direct link's packet filter keeps for the sharing server, without sockets: which
// packets answer the request in progress, and the stream samples waiting for subscribers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SharePacket.h"
#include "ShareSupport.h"
#include "aServerCapture.h"
#include "aUEI.h"

namespace {

using namespace qwshare;

const auto packet = sharePacket;

TEST(ServerCapture, WhatAnswersARequest) {
  const aPacket get = packet(kModule, {kCommand, 1 | 0x40, 0x20});
  struct Row {
    const char* name;
    aPacket request;
    aPacket reply;
    bool answers;
  } rows[] = {
      {"a typed reply of the same option and index", get, packet(kModule, {kCommand, 1 | 0xC0, 0x20, 0, 0, 0, 5}), true},
      {"another option", get, packet(kModule, {kCommand, 2 | 0xC0, 0x20, 0, 0, 0, 5}), false},
      {"another index", get, packet(kModule, {kCommand, 1 | 0xC0, 0x21, 0, 0, 0, 5}), false},
      {"another command", get, packet(kModule, {kCommand + 1, 1 | 0xC0, 0x20}), false},
      {"another module", get, packet(kModule + 2, {kCommand, 1 | 0xC0, 0x20}), false},
      {"an untyped command by its command byte", packet(kModule, {23}), packet(kModule, {23}), true},
      {"the presence request by an empty packet", packet(aLinkPresenceAddress, {}), packet(kModule, {}), true},
      {"the presence request not by data", packet(aLinkPresenceAddress, {}), packet(kModule, {1}), false},
  };
  for (const Row& row : rows) EXPECT_EQ(aServerCapture_Answers(row.request, row.reply), row.answers) << row.name;
}

TEST(ServerCapture, RepliesAreCollectedUntilTheLastOfARun) {
  aServerCapture capture;
  uint32_t number = 0;
  std::string replies;
  const aPacket get = packet(kModule, {kCommand, kBytesOption | 0x40, 0x20});
  const aPacket heartbeat = packet(kModule, {0, 0});
  // Nothing is expected yet: nothing is taken.
  const auto run = bytesSetPackets(kBytesOption, pattern(30, 1));  // a full packet, then the last
  EXPECT_EQ(capture.takeReply(packet(kModule, run[0]), &number, &replies), aServerCapture::Reply::notOne);
  capture.expect(7, get);
  EXPECT_EQ(capture.takeReply(heartbeat, &number, &replies), aServerCapture::Reply::notOne);
  // A byte-array get is answered by a set's worth of packets (here with the set's option
  // bits, which the match ignores).
  EXPECT_EQ(capture.takeReply(packet(kModule, run[0]), &number, &replies), aServerCapture::Reply::more);
  EXPECT_EQ(capture.takeReply(packet(kModule, run[1]), &number, &replies), aServerCapture::Reply::complete);
  EXPECT_EQ(number, 7u);
  EXPECT_EQ(replies.size(), run[0].size() + run[1].size() + 4);
  EXPECT_EQ(uint8_t(replies[0]), kModule);
  EXPECT_EQ(uint8_t(replies[1]), run[0].size());
  // Complete: later packets are not taken, and the request cannot be withdrawn any more.
  EXPECT_EQ(capture.takeReply(packet(kModule, run[1]), &number, &replies), aServerCapture::Reply::notOne);
  EXPECT_FALSE(capture.withdraw(7));
  capture.expect(8, get);
  EXPECT_FALSE(capture.withdraw(7));
  EXPECT_TRUE(capture.withdraw(8));
  EXPECT_EQ(capture.takeReply(packet(kModule, run[1]), &number, &replies), aServerCapture::Reply::notOne);
}

TEST(ServerCapture, StreamSamplesWaitForAHeartbeatOrTheirAge) {
  aServerCapture capture;
  const aPacket sample = packet(kModule, {kCommand, 1, 0x60, 1, 2, 3, 4, 5, 6, 7, 8});
  const size_t perSample = 2 + sample.length;
  const aPacket heartbeat = packet(kModule, {0, 0});
  bool due = true;
  ASSERT_TRUE(aUEI_isStreamPacket(&sample)) << "not a sample: fix the test's packet";
  EXPECT_FALSE(capture.bufferStream(heartbeat, 0, &due));
  EXPECT_FALSE(due) << "nothing buffered";
  EXPECT_TRUE(capture.bufferStream(sample, 10, &due));
  EXPECT_FALSE(due);
  EXPECT_EQ(capture.takeStream(false, 10 + aServerCapture::kStreamMaxAgeMS - 1), "");
  EXPECT_FALSE(capture.bufferStream(heartbeat, 20, &due));
  EXPECT_TRUE(due);
  EXPECT_EQ(capture.takeStream(false, 10 + aServerCapture::kStreamMaxAgeMS).size(), 2u + sample.length);
  EXPECT_EQ(capture.takeStream(true, 1000), "") << "taken already";
  // A nearly full buffer is due at once; a full one drops what does not fit.
  for (size_t fill = perSample; fill <= aServerCapture::kStreamFlushFill; fill += perSample) {
    capture.bufferStream(sample, 0, &due);
    EXPECT_FALSE(due) << fill;
  }
  capture.bufferStream(sample, 0, &due);
  EXPECT_TRUE(due);
  for (int i = 0; i < 10; ++i) capture.bufferStream(sample, 0, &due);
  EXPECT_EQ(capture.takeStream(true, 0).size(), aServerCapture::kStreamBufferSize / perSample * perSample);
}

}  // namespace
