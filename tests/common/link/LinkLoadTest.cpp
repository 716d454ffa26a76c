// The link engine under load and at rest: a taker keeps up with a long burst from a module,
// and an idle link does not wake up. Both depend on the machine's speed, so they do not run
// under the sanitizers, which slow everything several times.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "ThreadSwitches.h"
#include "aLink.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QW_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QW_SANITIZED 1
#endif
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Sends `count` 8-byte packets on the socket at `rate` packets a second, in slices of 10 ms.
void sendBurst(int fd, int count, int rate) {
  const int perSlice = rate / 100;
  std::vector<uint8_t> slice;
  auto next = Clock::now();
  for (int sent = 0; sent < count;) {
    slice.clear();
    for (int i = 0; i < perSlice && sent < count; ++i, ++sent) {
      const uint8_t p[] = {4, 6, 3, 0x48, 0x20, uint8_t(sent), uint8_t(sent >> 8), uint8_t(sent >> 16)};
      slice.insert(slice.end(), p, p + sizeof p);
    }
    size_t off = 0;
    while (off < slice.size()) {
      ssize_t w = write(fd, slice.data() + off, slice.size() - off);
      if (w <= 0) return;
      off += size_t(w);
    }
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
}

TEST(LinkUnderLoad, ATakerReceivesEveryPacketOfALongBurst) {
#ifdef QW_SANITIZED
  GTEST_SKIP() << "rates mean nothing under a sanitizer";
#endif
  const int kCount = 100000, kRate = 50000;
  uint16_t port = 0;
  int listener = loopback::listenOn(&port, 1);
  ASSERT_GE(listener, 0);
  uint32_t id = aLink_CreateTCPIP(0x52000001, htonl(INADDR_LOOPBACK), port);
  ASSERT_NE(id, 0u);
  int module = accept(listener, nullptr, nullptr);
  ASSERT_GE(module, 0);
  std::thread sender(sendBurst, module, kCount, kRate);
  int received = 0, outOfOrder = 0;
  while (received < kCount) {
    aPacket* p = aLink_AwaitPacket(id, 3000);
    if (!p) break;
    int n = p->data[3] | (p->data[4] << 8) | (p->data[5] << 16);
    if (n != received) ++outOfOrder;
    ++received;
    aPacket_Destroy(&p);
  }
  sender.join();
  EXPECT_EQ(received, kCount);
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_EQ(aLink_GetDroppedPackets(id), 0u);
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
  close(module);
  close(listener);
}

TEST(LinkAtRest, AnIdleLinkDoesNotWakeUp) {
#ifdef QW_SANITIZED
  GTEST_SKIP() << "the sanitizers run threads of their own";
#endif
  uint16_t port = 0;
  int listener = loopback::listenOn(&port, 1);
  ASSERT_GE(listener, 0);
  int master = -1, slave = -1;
  char name[128];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  uint32_t tcp = aLink_CreateTCPIP(0x52000002, htonl(INADDR_LOOPBACK), port);
  uint32_t serial = aLink_CreateSerial(0x52000003, name, 115200);
  ASSERT_NE(tcp, 0u);
  ASSERT_NE(serial, 0u);
  int module = accept(listener, nullptr, nullptr);
  // Once the start's force-route packets have gone out.
  const long wakeUps = threadswitches::whileIdle(3000);
  // Four link threads for three seconds; a reader that polls every 30 ms wakes ~100 times.
  EXPECT_LE(wakeUps, 12) << wakeUps << " wake-ups of the link threads in 3 s";
  EXPECT_EQ(aLink_Destroy(&tcp), aErrNone);
  EXPECT_EQ(aLink_Destroy(&serial), aErrNone);
  close(module);
  close(listener);
  close(master);
  close(slave);
}

}  // namespace
