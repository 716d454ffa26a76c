// Firmware transfer figures against baselines measured in the same run, to qwsim over TCP:
//  1. a 512 KiB firmware block sent as DATA packets, against (the number of request/reply
//     exchanges it takes) x (the raw TCP round trip of one DATA packet to the same module);
//  2. the same block sent as UEI byte-array sets on a pooled link (-m 1), against DATA
//     packets (-m 0), with the module announcing block sizes of 256 and of 4096 bytes.
//  3. `updater -U` end to end over the emulated USB bus and over TCP/IP, and the firmware
//     transfer alone over USB, against the raw round trip of the same transport
//     (EndToEnd.cpp); with --before OLD_UPDATER, rounds alternate with an older updater.
// Rounds alternate between the compared sides; medians are reported.
// Usage: bench_updater [rounds] [--before OLD_UPDATER]

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchStats.h"
#include "EndToEnd.h"
#include "Loopback.h"
#include "Module.h"
#include "QuietDisplay.h"
#include "QwsimHarness.h"
#include "Updater.h"
#include "UpdaterEntity.h"

namespace {

namespace QW = Vantorel::Quarkwire;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr size_t kCodeSize = 512 * 1024;
constexpr uint32_t kAddress = 0x10000;

using benchstats::seconds;
using benchstats::median;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_updater: %s\n", what);
  std::exit(1);
}

// A firmware block as a BIRD file holds it: the load address, then the code.
std::vector<uint8_t> firmwareBlock() {
  std::vector<uint8_t> block = {uint8_t(kAddress >> 24), uint8_t(kAddress >> 16), uint8_t(kAddress >> 8),
                                uint8_t(kAddress)};
  for (size_t i = 0; i < kCodeSize; ++i) block.push_back(uint8_t(i * 31 + (i >> 10)));
  return block;
}

// Request/reply exchanges of a packet transfer: PREPARE, then per chunk its DATA packets,
// SUM and WRITE.
size_t exchanges(size_t code, size_t blockSize) {
  size_t n = 1;
  for (size_t done = 0; done < code; done += blockSize) {
    const size_t chunk = std::min(blockSize, code - done);
    n += (chunk + 25) / 26 + 2;
  }
  return n;
}

// PREPARE and the firmware transfer of the block, timed.
double transfer(uint16_t port, const std::vector<uint8_t>& block, bool ueiBytes, uint16_t* blockSize) {
  QuietDisplay display;
  QW::Module module(2, static_cast<uint8_t>(0));
  if (_disableWeave(module, display) != aErrNone) fail("cannot switch link sharing off");
  linkSpec spec{};
  spec.type = TCPIP;
  spec.serialNumber = kSerial;
  spec.model = 4;
  spec.module = 2;
  spec.ipAddress = htonl(INADDR_LOOPBACK);
  spec.port = port;
  if (module.connectFromSpec(spec) != aErrNone) fail("cannot connect");
  UpdaterEntity entity;
  entity.init(&module, 0, true, true);
  if (ueiBytes && (entity.CheckUEIDataSupport() != aErrNone || entity.CheckPooledPacketsSupport() != aErrNone))
    fail("the module does not take byte-array data");
  const auto start = Clock::now();
  if (entity.TransferPrepare(block.data(), uint32_t(block.size()), 0, *blockSize) != aErrNone) fail("prepare");
  if (entity.FirmwareTransfer(block.data(), uint32_t(block.size()), *blockSize, display) != aErrNone)
    fail("transfer");
  const double t = seconds(Clock::now() - start);
  module.disconnect();
  return t;
}

// The raw round trip of one full DATA packet and its acknowledgement on a plain socket.
double rawRoundTrip(uint16_t port, int n) {
  int fd = loopback::connectTo(port);
  if (fd < 0) fail("no raw connection");
  uint8_t request[30] = {2, 28, 95, 1};
  for (int i = 4; i < 30; ++i) request[i] = uint8_t(i);
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (write(fd, request, sizeof request) != ssize_t(sizeof request)) fail("raw write");
    uint8_t reply[5];
    size_t have = 0;
    while (have < sizeof reply) {
      const ssize_t r = read(fd, reply + have, sizeof reply - have);
      if (r <= 0) fail("raw read");
      have += size_t(r);
    }
  }
  const double t = seconds(Clock::now() - start) / n;
  close(fd);
  return t;
}

json module(const char* serial, uint16_t blockSize, const std::string& dir) {
  return {{"serial", serial},
          {"model", 4},
          {"address", 2},
          {"tcp", 0},
          {"features", 0x80000000u},
          {"upgrade", {{"block_size", blockSize}, {"uei_data", true}, {"flash_base", kAddress},
                       {"flash_file", dir + "/" + serial + ".flash"}}}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string(argv[1]) == "--usb-child" || std::string(argv[1]) == "--tcp-child"))
    return endToEndChild(argc, argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string before = argc > 3 && std::string(argv[2]) == "--before" ? argv[3] : "";
  char dir[] = "/tmp/bench-updater-XXXXXX";
  if (!mkdtemp(dir)) fail("mkdtemp");
  const std::string cfg = std::string(dir) + "/qwsim.json";
  qwtest::writeFile(cfg, json{{"modules", json::array({module("40F5849A", 256, dir), module("40F5849B", 4096, dir)})}}.dump());
  qwtest::Sim sim({"--config", cfg}, 900);
  const uint16_t port256 = sim.port(0), port4096 = sim.port(1);
  const std::vector<uint8_t> block = firmwareBlock();

  std::vector<double> updates, trips;
  uint16_t blockSize = 0;
  for (int r = 0; r < rounds; ++r) {
    trips.push_back(rawRoundTrip(port256, 2000));
    updates.push_back(transfer(port256, block, false, &blockSize));
  }
  const size_t n = exchanges(kCodeSize, blockSize);
  const double expected = double(n) * median(trips);
  std::printf("TCP/IP: 512 KiB packet transfer (block %u): %.3f s; %zu exchanges x raw round trip %.1f us = %.3f s; "
              "ratio %.2f (target <= 1.1)\n",
              blockSize, median(updates), n, median(trips) * 1e6, expected, median(updates) / expected);

  for (uint16_t port : {port256, port4096}) {
    std::vector<double> packets, arrays;
    for (int r = 0; r < rounds; ++r) {
      packets.push_back(transfer(port, block, false, &blockSize));
      arrays.push_back(transfer(port, block, true, &blockSize));
    }
    std::printf("block %u: packets (-m 0) %.3f s, byte arrays (-m 1) %.3f s, speed-up %.2f%s\n", blockSize,
                median(packets), median(arrays), median(packets) / median(arrays),
                blockSize == 4096 ? " (target >= 5)" : "");
  }
  std::system((std::string("rm -rf '") + dir + "'").c_str());
  endToEnd(argv[0], rounds, before);
  return 0;
}
