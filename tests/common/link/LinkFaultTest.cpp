// The link engine on transports that misbehave as real ones do: a peer that stops reading,
// a port that hangs up, a module that goes away or restarts, and threads that reset or
// destroy a link while others use it. Modules are played by the simulator or by the test
// itself on ptys and loopback sockets.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <dirent.h>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "LinkProbe.h"
#include "QwsimHarness.h"
#include "aFile.h"
#include "aLink_internal.h"  // aLink_TableSize
#include "aPacketFifo.h"
#include "aMulticast.h"
#include "aStream.h"
#include "qwusb.h"
#include "qwusb_internal.h"

namespace {

using qwtest::Clock;
using qwtest::json;
using qwtest::Sim;
using Bytes = std::vector<uint8_t>;
using linkprobe::isEmptyFrom;
using linkprobe::presenceAnswered;

constexpr uint32_t kSerial = 0x40F5849A;

uint8_t moduleAddress(const Sim& sim) { return sim.ready["modules"][0]["address"].get<uint8_t>(); }

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

bool waitFor(const std::function<bool()>& condition, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (condition()) return true;
    usleep(2000);
  }
  return condition();
}

bool never(const aPacket*, void*) { return false; }

// Runs f on a thread and waits for it up to ms; a call that never returns ends the test
// program (it cannot be abandoned safely), so a hang shows as a failure, not a stuck run.
template <class F>
double timedCall(F f, int ms, const char* what) {
  auto start = Clock::now();
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return within %d ms\n", what, ms);
    std::fflush(stderr);
    _exit(1);
  }
  done.get();
  return msSince(start);
}

// A pty whose far end the test holds; the link opens the near end by path.
struct Pty {
  int master = -1, slave = -1;
  std::string path;
  Pty() {
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
    path = name;
    termios t{};
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
};

std::string tempDir(const char* tag) { return qwtest::makeTempDir(tag); }

// A packet of 20 bytes that carries its number in the first four.
aPacket* numbered(uint32_t n) {
  uint8_t data[20] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  for (uint8_t i = 4; i < sizeof data; ++i) data[i] = i;
  return aPacket_CreateWithData(4, sizeof data, data);
}

// Puts numbered packets until a put fails (at most `limit`); returns how many succeeded and
// stores the failure.
uint32_t putUntilRefused(uint32_t id, uint32_t limit, aErr* failure) {
  *failure = aErrNone;
  for (uint32_t n = 0; n < limit; ++n) {
    aPacket* p = numbered(n);
    *failure = aLink_PutPacket(id, p);
    aPacket_Destroy(&p);
    if (*failure != aErrNone) return n;
  }
  return limit;
}

// A TCP link to a loopback peer with a small receive buffer that reads only when the test
// does. The test destroys the link.
struct TcpPeer {
  int listener = -1, peer = -1;
  uint32_t link = 0;
  explicit TcpPeer(uint32_t serial) {
    uint16_t port = 0;
    listener = loopback::listenOn(&port, 1);
    if (listener < 0) return;
    int small = 4096;
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    link = aLink_CreateTCPIP(serial, htonl(INADDR_LOOPBACK), port);
    if (link != 0) peer = accept(listener, nullptr, nullptr);
  }
  ~TcpPeer() {
    if (peer >= 0) close(peer);
    if (listener >= 0) close(listener);
  }
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;
};

// Queues more packets than the peer will take, until the link refuses one, then destroys the
// link.
double destroyWithBacklog(uint32_t id) {
  aErr failure = aErrNone;
  putUntilRefused(id, 200000, &failure);
  EXPECT_EQ(failure, aErrOverrun);
  return timedCall([&] { EXPECT_EQ(aLink_Destroy(&id), aErrNone); }, 30000, "aLink_Destroy");
}

// Stopping a link returns within a bound whatever the peer does: here the peer takes what
// fits in its buffers and then never reads again.
TEST(LinkOnAPeerThatStopsReading, DestroyReturnsWithinABound) {
  {
    SCOPED_TRACE("serial port (COBS frames)");
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    uint32_t id = aLink_CreateSerial(0x51000001, pty.path.c_str(), 115200);
    ASSERT_NE(id, 0u);
    EXPECT_LT(destroyWithBacklog(id), 10000);
  }
  {
    SCOPED_TRACE("kernel driver node");
    // The node answers the sync request that follows the start, then never reads again.
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    std::string dir = tempDir("node");
    ASSERT_EQ(symlink(pty.path.c_str(), (dir + "/quarkwire.51000002").c_str()), 0);
    qwusb_SetNodeDirectoryForTesting(dir.c_str());
    std::thread module([&] {
      Bytes seen;
      auto end = Clock::now() + std::chrono::seconds(10);
      while (Clock::now() < end) {
        pollfd p{pty.master, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        uint8_t buf[256];
        ssize_t n = read(pty.master, buf, sizeof buf);
        if (n <= 0) break;
        seen.insert(seen.end(), buf, buf + n);
        const Bytes request = {aLinkPresenceAddress, 0};
        if (std::search(seen.begin(), seen.end(), request.begin(), request.end()) != seen.end()) {
          const uint8_t answer[] = {2, 0, 2, 0};
          if (write(pty.master, answer, sizeof answer) != 4) break;
          return;
        }
      }
    });
    uint32_t id = aLink_CreateUSB(0x51000002);
    module.join();
    qwusb_SetNodeDirectoryForTesting(nullptr);
    ASSERT_NE(id, 0u);
    EXPECT_LT(destroyWithBacklog(id), 10000);
  }
  {
    SCOPED_TRACE("TCP");
    TcpPeer tcp(0x51000003);
    ASSERT_GE(tcp.peer, 0);
    EXPECT_LT(destroyWithBacklog(tcp.link), 10000);
  }
}

// A sender that outruns a peer which stops reading is told so: once the transport takes
// nothing and the outgoing queue is full, puts fail with aErrOverrun. Every put that succeeded
// reaches the peer whole and in order when it reads again, and nothing queued is lost.
TEST(LinkOnAPeerThatStopsReading, PutsBeyondRoomFailAndEverySuccessfulPutArrives) {
  TcpPeer tcp(0x51000006);
  ASSERT_GE(tcp.peer, 0);
  uint32_t id = tcp.link;
  const int peer = tcp.peer;

  aErr failure = aErrNone;
  const uint32_t accepted = putUntilRefused(id, 200000, &failure);
  EXPECT_EQ(failure, aErrOverrun);
  EXPECT_GE(accepted, uint32_t(aPACKETFIFO_MAX_PACKETS));

  // The peer reads now: the packets with the test's address carry the numbers 0, 1, 2, ...
  // up to the last accepted put; the link's own packets (its start) are skipped.
  Bytes stream;
  size_t parsed = 0;
  uint32_t expected = 0;
  bool inOrder = true;
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (expected < accepted && inOrder && Clock::now() < end) {
    pollfd watch{peer, POLLIN, 0};
    if (poll(&watch, 1, 100) != 1) continue;
    uint8_t buffer[65536];
    ssize_t n = read(peer, buffer, sizeof buffer);
    if (n <= 0) break;
    stream.insert(stream.end(), buffer, buffer + n);
    while (stream.size() - parsed >= 2 &&
           stream.size() - parsed >= size_t(2) + stream[parsed + 1]) {
      const uint8_t* packet = stream.data() + parsed;
      parsed += size_t(2) + packet[1];
      if (packet[0] != 4) continue;
      const uint32_t number = uint32_t(packet[2]) << 24 | uint32_t(packet[3]) << 16 |
                              uint32_t(packet[4]) << 8 | packet[5];
      if (packet[1] != 20 || number != expected) {
        ADD_FAILURE() << "packet " << expected << ": got number " << number << ", length "
                      << int(packet[1]);
        inOrder = false;
        break;
      }
      ++expected;
    }
  }
  EXPECT_EQ(expected, accepted);
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A port that hangs up is an I/O error, and the reader then waits instead of spinning.
TEST(LinkOnAHungUpPort, ReportsAnIOErrorAndDoesNotSpin) {
  std::string dir = tempDir("hangup");
  Sim sim({"--serial", "40F5849A", "--pty", "--pty-cobs"});
  ASSERT_EQ(symlink(sim.pty(0, "pty").c_str(), (dir + "/quarkwire.40F5849A").c_str()), 0);
  qwusb_SetNodeDirectoryForTesting(dir.c_str());
  uint32_t usb = aLink_CreateUSB(kSerial);
  qwusb_SetNodeDirectoryForTesting(nullptr);
  uint32_t serial = aLink_CreateSerial(kSerial, sim.pty(0, "pty_cobs").c_str(), 115200);
  ASSERT_NE(usb, 0u);
  ASSERT_NE(serial, 0u);
  ASSERT_TRUE(presenceAnswered(serial, moduleAddress(sim)));

  kill(sim.pid(), SIGKILL);  // the module's ends of both ptys close
  for (uint32_t id : {usb, serial}) {
    EXPECT_TRUE(waitFor([&] { return aLink_GetStatus(id) == aLinkStatusIOError; }, 5000))
        << "link " << id << " status " << aLink_GetStatus(id);
  }
  double cpu0 = processCpuSeconds();
  auto t0 = Clock::now();
  usleep(1000 * 1000);
  double share = (processCpuSeconds() - cpu0) / (msSince(t0) / 1000);
  EXPECT_LT(share, 0.25) << "the readers spin on the hung-up ports";
  EXPECT_EQ(aLink_GetStatus(usb), aLinkStatusIOError);
  EXPECT_EQ(aLink_GetStatus(serial), aLinkStatusIOError);
  EXPECT_EQ(aLink_Destroy(&usb), aErrNone);
  EXPECT_EQ(aLink_Destroy(&serial), aErrNone);
}

// A caller waiting for a reply learns that the module dropped off when it happens, not at
// the end of its time-out.
TEST(LinkOnAModuleThatGoesAway, WaitsEndWhenTheLinkStopsRunning) {
  struct Row {
    const char* name;
    std::function<aPacket*(uint32_t)> wait;
  } rows[] = {
      {"AwaitFirst", [](uint32_t id) { return aLink_AwaitFirst(id, never, nullptr, 10000); }},
      {"AwaitPacket", [](uint32_t id) { return aLink_AwaitPacket(id, 10000); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Sim sim({"--serial", "40F5849A", "--tcp", "0"});
    uint32_t id = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), sim.port());
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(presenceAnswered(id, moduleAddress(sim)));
    auto waited = std::async(std::launch::async, [&] {
      auto start = Clock::now();
      aPacket* p = row.wait(id);
      aPacket_Destroy(&p);
      return msSince(start);
    });
    usleep(300 * 1000);
    kill(sim.pid(), SIGKILL);
    EXPECT_LT(waited.get(), 5000);
    EXPECT_NE(aLink_GetStatus(id), aLinkStatusRunning);
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
  }
}

TEST(LinkReset, DestroyAfterAFailedResetReportsSuccess) {
  uint16_t port = 0;
  int listener = loopback::listenOn(&port, 1);
  ASSERT_GE(listener, 0);
  uint32_t id = aLink_CreateTCPIP(0x51000004, htonl(INADDR_LOOPBACK), port);
  ASSERT_NE(id, 0u);
  close(listener);  // nobody to reconnect to
  EXPECT_NE(aLink_Reset(id), aErrNone);
  const unsigned before = aLink_TableSize();
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(aLink_TableSize(), before - 1);
}

std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return fds;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') fds.insert(atoi(e->d_name));
  }
  closedir(d);
  return fds;
}

// Programs a caller starts do not inherit the library's descriptors.
TEST(LibraryDescriptors, AreCloseOnExec) {
  std::string dir = tempDir("cloexec");
  Sim sim({"--serial", "40F5849A", "--tcp", "0", "--pty", "--pty-cobs"});
  const std::set<int> before = openDescriptors();

  aFile* file = aFile_Open((dir + "/f").c_str(), aFileModeWrite);
  ASSERT_NE(file, nullptr);
  aMulticast* mc = aMulticast_Create(0, inet_addr("224.0.0.7"), 9850, true);
  uint32_t tcp = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), sim.port());
  uint32_t serial = aLink_CreateSerial(0x51000005, sim.pty(0, "pty_cobs").c_str(), 115200);
  ASSERT_EQ(symlink(sim.pty(0, "pty").c_str(), (dir + "/quarkwire.40F5849A").c_str()), 0);
  qwusb_SetNodeDirectoryForTesting(dir.c_str());
  uint32_t usb = aLink_CreateUSB(kSerial);
  qwusb_SetNodeDirectoryForTesting(nullptr);
  EXPECT_NE(tcp, 0u);
  EXPECT_NE(serial, 0u);
  EXPECT_NE(usb, 0u);

  int checked = 0;
  for (int fd : openDescriptors()) {
    if (before.count(fd)) continue;
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the directory listing's own descriptor
    ++checked;
    char target[256] = {};
    readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " (" << target << ")";
  }
  EXPECT_GE(checked, 5);
  aFile_Close(&file);
  aMulticast_Destroy(&mc);
  for (uint32_t* id : {&tcp, &serial, &usb})
    if (*id) aLink_Destroy(id);
}

}  // namespace

namespace {

bool countPacket(const aPacket*, void* ref) {
  ++*static_cast<std::atomic<int>*>(ref);
  return false;
}

// Resetting and finally destroying a link while other threads put, await and take packets,
// install filters and use the packet log. Run under the thread sanitizer too.
TEST(LinkInUse, ResetAndDestroyWhileOtherThreadsUseIt) {
  Sim sim({"--serial", "40F5849A", "--tcp", "0", "--heartbeat", "50"});
  const uint8_t address = moduleAddress(sim);
  uint32_t id = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), sim.port());
  ASSERT_NE(id, 0u);
  const uint32_t shared = id;  // the users keep the identifier after the final destroy
  std::atomic<bool> stop{false};
  std::atomic<int> filtered{0};
  std::vector<std::thread> users;
  users.emplace_back([&] {  // asks and waits for answers
    uint8_t a = address;
    aPacket* req = aPacket_CreateWithData(aLinkPresenceAddress, 0, &a);
    for (int i = 0; i < 2000 && !stop; ++i) {
      aLink_PutPacket(shared, req);
      aPacket* reply = aLink_AwaitFirst(shared, isEmptyFrom, &a, 50);
      aPacket_Destroy(&reply);
    }
    aPacket_Destroy(&req);
  });
  users.emplace_back([&] {  // takes whatever arrives
    for (int i = 0; i < 2000 && !stop; ++i) {
      aPacket* p = aLink_AwaitPacket(shared, 20);
      aPacket_Destroy(&p);
      aLink_GetStatus(shared);
    }
  });
  users.emplace_back([&] {  // filters and the packet log
    for (int i = 0; i < 2000 && !stop; ++i) {
      aLink_InstallUserPacketFilter(shared, countPacket, &filtered);
      aLink_PacketDebug_Enable(shared);
      aLink_PacketDebug_Write(shared, 3, 4, reinterpret_cast<const uint8_t*>("mark"));
      uint8_t tag = 0, buf[64];
      uint32_t size = sizeof buf;
      aLink_PacketDebug_Read(shared, &tag, &size, buf);
      aLink_InstallUserPacketFilter(shared, nullptr, nullptr);
      aLink_EnablePooledPackets(shared, i & 1);
      usleep(500);
    }
  });
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(aLink_Reset(id), aErrNone);
    usleep(50 * 1000);
  }
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
  usleep(50 * 1000);  // the users go on against the destroyed link for a while
  stop = true;
  for (auto& t : users) t.join();
  EXPECT_EQ(aLink_GetStatus(shared), aLinkStatusNoStream);
}

// A module that does not answer resynchronisation is asked at a steady pace, whatever the
// transport's own read time-out.
TEST(LinkResynchronisation, PresenceRequestsArePaced) {
  std::string dir = tempDir("pace");
  json cfg = {{"modules", json::array({{{"serial", "40F5849A"}, {"address", 2}, {"tcp", 0},
                                        {"faults", json::array({{{"kind", "ignore_sync"},
                                                                 {"nth", 1},
                                                                 {"count", 1000000}}})}}})}};
  qwtest::writeFile(dir + "/config.json", cfg.dump());
  Sim sim({"--config", dir + "/config.json", "--report", dir + "/report.json"});
  uint32_t id = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), sim.port());
  ASSERT_NE(id, 0u);
  auto start = Clock::now();
  EXPECT_EQ(aLink_Sync(id), aErrNotReady);
  usleep(1000 * 1000);
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
  double seconds = msSince(start) / 1000;
  ASSERT_EQ(sim.stop(), 0);
  json m = json::parse(qwtest::readFile(dir + "/report.json"))["modules"][0];
  int requests = m["requests"]["presence"].get<int>();
  // Six requests per round, about four rounds a second.
  EXPECT_GE(requests, 6);
  EXPECT_LE(requests / seconds, 40) << requests << " presence requests in " << seconds << " s";
}

// A TCP module that restarts (as after a firmware update) is found again on its port: the
// link reports an I/O error meanwhile and runs again without the caller's help. A caller
// waiting for a packet when the module leaves (and reading the link itself meanwhile)
// learns it at once.
TEST(LinkOnAModuleThatRestarts, ReconnectsAndResynchronisesByItself) {
  std::string dir = tempDir("restart");
  json cfg = {{"modules", json::array({{{"serial", "40F5849A"}, {"address", 2}, {"tcp", 0},
                                        {"upgrade", {{"reboot_ms", 3000}}}}})}};
  qwtest::writeFile(dir + "/config.json", cfg.dump());
  Sim sim({"--config", dir + "/config.json"});
  uint32_t id = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), sim.port());
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(presenceAnswered(id, 2));
  const uint8_t reboot[] = {95, 6};
  aPacket* p = aPacket_CreateWithData(2, 2, reboot);
  ASSERT_EQ(aLink_PutPacket(id, p), aErrNone);
  aPacket_Destroy(&p);
  const double waited = timedCall(
      [&] { EXPECT_EQ(aLink_AwaitFirst(id, never, nullptr, 10000), nullptr); }, 15000,
      "AwaitFirst");
  EXPECT_LT(waited, 5000);
  EXPECT_TRUE(waitFor([&] { return aLink_GetStatus(id) == aLinkStatusIOError; }, 5000))
      << "status " << aLink_GetStatus(id);
  EXPECT_TRUE(waitFor([&] { return aLink_GetStatus(id) == aLinkStatusRunning; }, 15000))
      << "status " << aLink_GetStatus(id);
  EXPECT_TRUE(presenceAnswered(id, 2));
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

}  // namespace
