// End-to-end figures of the updater executable: the wall time of `updater -U` against a
// module qwsim plays (the demo's module: 2 KiB loader, 48 KiB firmware in 1 KiB blocks, a
// restart of 500 ms after LOAD and after REBOOT), over (the module's own restart times +
// the run's request/reply exchanges x the raw round trip of one DATA exchange on the same
// transport), measured in the same rounds. Over the emulated USB bus this program runs again
// as qwsim's command; over TCP/IP it runs again in a private network namespace
// (tests/netns-run), where the updater finds the module by multicast discovery. The USB
// side also times the firmware transfer alone through the device library against the same
// raw round trip. With an older updater given, rounds alternate between the two programs.

#include "EndToEnd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchStats.h"
#include "BirdFile.h"
#include "BirdWriter.h"
#include "Module.h"
#include "QuietDisplay.h"
#include "QwsimHarness.h"
#include "RunProcess.h"
#include "UpdateServerProcess.h"
#include "Updater.h"
#include "UpdaterEntity.h"
#include "aDiscovery.h"
#include "qwusb.h"

namespace {

namespace QW = Vantorel::Quarkwire;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using benchstats::median;
using benchstats::seconds;

constexpr uint32_t kSerial = 0x40F5849A;
const char* const kSerialText = "40F5849A";
constexpr size_t kLoaderSize = 2048;
constexpr size_t kFirmwareSize = 48 * 1024;
constexpr uint16_t kBlockSize = 1024;
constexpr int kRestartMs = 500;
constexpr const char* kModuleAddress = "10.77.0.2";
constexpr int kRawExchanges = 500;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_updater: %s\n", what.c_str());
  std::exit(1);
}

std::vector<uint8_t> pattern(size_t n, unsigned mul) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * mul + (i >> 8));
  return v;
}

// Build 1300 of the module, as the demo makes it.
std::string image() {
  std::vector<birdwriter::Block> blocks = {birdwriter::IdentityBlock("1300", "2.13.0", kSerial, "Hub4"),
                                           birdwriter::CodeBlock(0, 0x20000000, pattern(kLoaderSize, 7)),
                                           birdwriter::CodeBlock(1, 0x00010000, pattern(kFirmwareSize, 13))};
  std::vector<uint8_t> content = birdwriter::EncodeBlocks(blocks);
  birdwriter::AppendChecksum(content);
  const std::vector<uint8_t> wrapped = birdwriter::Wrap(content);
  return std::string(wrapped.begin(), wrapped.end());
}

size_t dataPackets(size_t bytes) { return (bytes + UpdaterEntity::kMaxDataBytes - 1) / UpdaterEntity::kMaxDataBytes; }

// Exchanges of a firmware block transfer: PREPARE, then per chunk its DATA packets, SUM and WRITE.
size_t firmwareExchanges() {
  size_t n = 1;
  for (size_t done = 0; done < kFirmwareSize; done += kBlockSize)
    n += dataPackets(std::min<size_t>(kBlockSize, kFirmwareSize - done)) + 2;
  return n;
}

// Exchanges of one `updater -U`: the serial number and model read to check the image; INIT,
// PREPARE, the loader's DATA packets, SUM and LOAD; the byte-array support query; the
// firmware block. REBOOT has no reply.
size_t updateExchanges() { return 2 + 2 + dataPackets(kLoaderSize) + 2 + 1 + firmwareExchanges(); }

json moduleConfig(const std::string& dir, bool usb) {
  json m = {{"serial", kSerialText},
            {"model", 4},
            {"address", 2},
            {"version", "2.12.3"},
            {"build", 1234},
            {"upgrade",
             {{"flash_file", dir + "/flash.bin"}, {"flash_base", 0x10000}, {"block_size", kBlockSize},
              {"reboot_ms", kRestartMs}, {"load_gap_ms", kRestartMs}, {"post_version", "2.13.0"},
              {"post_build", 1300}}}};
  if (usb)
    m["usb"] = true;
  else
    m["tcp"] = 0;
  return m;
}

// The store and the update server as the demo leaves them after its download.
void seed(const std::string& dir, const UpdateServerProcess& srv) {
  const std::string bird = image();
  srv.write(std::string(kSerialText) + "/current", "1300\nFW\n");
  srv.write(std::string(kSerialText) + "/builds", "1234;2.12.3\n1300;2.13.0\n");
  srv.write(std::string(kSerialText) + "/1300.bird", bird);
  const std::string folder = dir + "/updater/" + kSerialText;
  if (std::system(("mkdir -p '" + folder + "'").c_str()) != 0) fail("mkdir");
  qwtest::writeFile(folder + "/1300.bird", bird);
  qwtest::writeFile(folder + "/.settings", "LATEST_DOWNLOAD=1300.bird\n");
}

// One `updater -U` of the module, timed.
double update(const std::string& updater, const std::string& dir, const std::string& url) {
  const auto start = Clock::now();
  const qwtest::ProcessResult r =
      qwtest::RunProcess({updater, "-i", dir, "-u", url, "-U", "-d", kSerialText}, 120000);
  const double t = seconds(Clock::now() - start);
  if (r.exitStatus != 0) fail(updater + " -U failed: " + r.out + r.err);
  return t;
}

// --- emulated USB ---------------------------------------------------------------------

int findSerial(const linkSpec* spec, bool* success, void* found) {
  if (spec->serialNumber == kSerial) *static_cast<bool*>(found) = *success = true;
  return 1;
}

// Waits (bounded) until the module is on the bus again after a restart.
void awaitUsbModule() {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    Quarkwire_libusb_exit();  // a fresh context sees the new device
    bool found = false;
    aDiscovery_EnumerateModules(USB, findSerial, &found, 0);
    if (found) return;
    usleep(20000);
  }
  fail("the module did not come back on the bus");
}

// One DATA packet and its acknowledgement, n times, on the module's bulk endpoints with
// libusb alone: the transfer in is posted before the one out, as a link's reader has its
// transfer in waiting while a request goes out.
double rawUsbRoundTrip(int n) {
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) fail("libusb_init");
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(ctx, &list);
  libusb_device_handle* h = nullptr;
  uint8_t in = 0, out = 0;
  int interfaceNumber = -1;
  for (ssize_t i = 0; i < count && !h; ++i) {
    libusb_device_descriptor d;
    if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != QUARKWIRE_VENDOR_ID) continue;
    if (libusb_open(list[i], &h) != 0) continue;
    unsigned char text[64] = {};
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text) <= 0 ||
        std::string(reinterpret_cast<char*>(text)) != kSerialText ||
        libusb_get_config_descriptor(list[i], 0, &config) != 0) {
      libusb_close(h);
      h = nullptr;
      continue;
    }
    for (int f = 0; f < config->bNumInterfaces; ++f)
      for (int a = 0; a < config->interface[f].num_altsetting; ++a) {
        const libusb_interface_descriptor& alt = config->interface[f].altsetting[a];
        if (alt.bInterfaceClass != 255 || alt.bInterfaceSubClass != 0x88 || alt.bInterfaceProtocol != 0x10) continue;
        interfaceNumber = alt.bInterfaceNumber;
        for (int e = 0; e < alt.bNumEndpoints; ++e)
          (alt.endpoint[e].bEndpointAddress & 0x80 ? in : out) = alt.endpoint[e].bEndpointAddress;
      }
    libusb_free_config_descriptor(config);
  }
  libusb_free_device_list(list, 1);
  if (!h || interfaceNumber < 0 || libusb_claim_interface(h, interfaceNumber) != 0) fail("cannot open the module on USB");
  uint8_t request[30] = {2, 28, 95, 1};
  for (int i = 4; i < 30; ++i) request[i] = uint8_t(i);
  uint8_t reply[1024];
  libusb_transfer* transfer = libusb_alloc_transfer(0);
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    int done = 0;
    libusb_fill_bulk_transfer(
        transfer, h, in, reply, sizeof reply, [](libusb_transfer* t) { *static_cast<int*>(t->user_data) = 1; },
        &done, 1000);
    if (libusb_submit_transfer(transfer) != 0) fail("raw USB transfer in");
    int sent = 0;
    if (libusb_bulk_transfer(h, out, request, sizeof request, &sent, 1000) != 0 || sent != sizeof request)
      fail("raw USB write");
    while (!done) libusb_handle_events_completed(ctx, &done);
    if (transfer->status != LIBUSB_TRANSFER_COMPLETED || transfer->actual_length < 5) fail("raw USB read");
  }
  const double t = seconds(Clock::now() - start) / n;
  libusb_free_transfer(transfer);
  libusb_release_interface(h, interfaceNumber);
  libusb_close(h);
  libusb_exit(ctx);
  return t;
}

// PREPARE and the firmware transfer of the 48 KiB block over a USB link, timed.
double usbTransfer() {
  QuietDisplay display;
  QW::Module module(2, static_cast<uint8_t>(0));
  if (_disableWeave(module, display) != aErrNone) fail("cannot switch link sharing off");
  if (module.discoverAndConnect(USB, kSerial) != aErrNone) fail("cannot connect over USB");
  std::vector<uint8_t> block = {0, 1, 0, 0};
  const std::vector<uint8_t> code = pattern(kFirmwareSize, 13);
  block.insert(block.end(), code.begin(), code.end());
  UpdaterEntity entity;
  entity.init(&module, 0, true, true);
  uint16_t blockSize = 0;
  const auto start = Clock::now();
  if (entity.TransferPrepare(block.data(), uint32_t(block.size()), 0, blockSize) != aErrNone) fail("prepare");
  if (entity.FirmwareTransfer(block.data(), uint32_t(block.size()), blockSize, display) != aErrNone)
    fail("transfer");
  const double t = seconds(Clock::now() - start);
  module.disconnect();
  return t;
}

// --- TCP/IP ----------------------------------------------------------------------------

int connectModule(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, kModuleAddress, &a.sin_addr);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// n DATA exchanges on a plain socket; a negative result when the module did not answer.
double rawTcpRoundTrip(uint16_t port, int n) {
  const int fd = connectModule(port);
  if (fd < 0) return -1;
  uint8_t request[30] = {2, 28, 95, 1};
  for (int i = 4; i < 30; ++i) request[i] = uint8_t(i);
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    uint8_t reply[5];
    size_t have = 0;
    if (write(fd, request, sizeof request) != ssize_t(sizeof request)) break;
    while (have < sizeof reply) {
      const ssize_t r = read(fd, reply + have, sizeof reply - have);
      if (r <= 0) break;
      have += size_t(r);
    }
    if (have < sizeof reply) {
      close(fd);
      return -1;
    }
  }
  const double t = seconds(Clock::now() - start) / n;
  close(fd);
  return t;
}

// Waits (bounded) until the module answers on TCP again after a restart.
void awaitTcpModule(uint16_t port) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    if (rawTcpRoundTrip(port, 1) >= 0) return;
    usleep(20000);
  }
  fail("the module did not come back on TCP/IP");
}

// --- both ------------------------------------------------------------------------------

// Rounds of raw round trips and updates, the two updaters alternating first place; the
// figures go to `out` as JSON.
void measure(const std::string& dir, const std::string& url, int rounds, const std::string& updater,
             const std::string& before, bool usb, uint16_t port, const std::string& out) {
  std::vector<double> trips, updates, olds, transfers;
  for (int r = 0; r < rounds; ++r) {
    if (usb) {
      trips.push_back(rawUsbRoundTrip(kRawExchanges));
      transfers.push_back(usbTransfer());
    } else {
      const double t = rawTcpRoundTrip(port, kRawExchanges);
      if (t < 0) fail("raw TCP round trip");
      trips.push_back(t);
    }
    for (int side = 0; side < 2; ++side) {
      const bool old = (side == 0) == (r % 2 == 1);
      if (old && before.empty()) continue;
      (old ? olds : updates).push_back(update(old ? before : updater, dir, url));
      if (usb)
        awaitUsbModule();
      else
        awaitTcpModule(port);
    }
  }
  json result = {{"trip", median(trips)}, {"update", median(updates)}};
  if (!olds.empty()) result["before"] = median(olds);
  if (!transfers.empty()) result["transfer"] = median(transfers);
  qwtest::writeFile(out, result.dump());
}

void report(const char* transport, const json& r) {
  const double trip = r["trip"], wall = r["update"];
  const size_t n = updateExchanges();
  const double restarts = 2 * kRestartMs / 1000.0;
  const double expected = restarts + double(n) * trip;
  std::printf("%s: updater -U %.3f s; module restarts %.1f s + %zu exchanges x raw round trip %.1f us = %.3f s; "
              "ratio %.2f (target <= 1.2); without the restart after REBOOT, which the updater does not wait "
              "for: ratio %.2f\n",
              transport, wall, restarts, n, trip * 1e6, expected, wall / expected,
              wall / (expected - kRestartMs / 1000.0));
  if (r.contains("before")) {
    const double old = r["before"];
    std::printf("%s: older updater -U %.3f s, ratio %.2f; this one is %.2f x faster\n", transport, old,
                old / expected, old / wall);
  }
  if (r.contains("transfer")) {
    const double t = r["transfer"];
    const size_t m = firmwareExchanges();
    std::printf("%s: 48 KiB firmware transfer (block %u) %.3f s; %zu exchanges x raw round trip = %.3f s; "
                "ratio %.2f (target <= 1.1)\n",
                transport, unsigned(kBlockSize), t, m, double(m) * trip, t / (double(m) * trip));
  }
}

}  // namespace

int endToEndChild(int argc, char** argv) {
  // --usb-child|--tcp-child DIR ROUNDS UPDATER [BEFORE]
  if (argc < 5) fail("child arguments");
  const bool usb = std::string(argv[1]) == "--usb-child";
  const std::string dir = argv[2];
  const int rounds = std::atoi(argv[3]);
  const std::string updater = argv[4], before = argc > 5 ? argv[5] : "";
  UpdateServerProcess srv;
  seed(dir, srv);
  srv.start();
  if (usb) {
    measure(dir, srv.url(), rounds, updater, before, true, 0, dir + "/result.json");
    return 0;
  }
  const char* veth = std::getenv("QW_NETNS_VETH");
  if (!veth || std::string(veth) != "1") fail("no private network namespace for the TCP/IP figure");
  qwtest::writeFile(dir + "/qwsim.json", json{{"modules", json::array({moduleConfig(dir, false)})},
                                              {"bind", kModuleAddress},
                                              {"discovery", kModuleAddress}}
                                             .dump());
  qwtest::Sim sim({"--config", dir + "/qwsim.json"}, 900);
  measure(dir, srv.url(), rounds, updater, before, false, sim.port(0), dir + "/result.json");
  return 0;
}

void endToEnd(const char* self, int rounds, const std::string& before) {
  const std::string updater = std::string(QW_BINARY_DIR) + "/updater";
  const char* tmp = std::getenv("TMPDIR");
  const std::string tmpdir = tmp ? tmp : "";
  for (const bool usb : {true, false}) {
    if (tmpdir.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", tmpdir.c_str(), 1);
    const std::string dir = qwtest::makeTempDir(usb ? "bench-e2e-usb" : "bench-e2e-tcp");
    std::vector<std::string> child = {self, usb ? "--usb-child" : "--tcp-child", dir, std::to_string(rounds), updater};
    if (!before.empty()) child.push_back(before);
    std::vector<std::string> args;
    if (usb) {
      qwtest::writeFile(dir + "/qwsim.json", json{{"modules", json::array({moduleConfig(dir, true)})}}.dump());
      args = {qwtest::Sim::binary(), "--config", dir + "/qwsim.json", "--max-seconds", "900", "--"};
    } else {
      args = {std::string(QW_SOURCE_DIR) + "/tests/netns-run"};
    }
    args.insert(args.end(), child.begin(), child.end());
    // umockdev keeps its test bed under TMPDIR.
    setenv("TMPDIR", dir.c_str(), 1);
    const qwtest::ProcessResult p = qwtest::RunProcess(args, 900000);
    const json result = json::parse(qwtest::readFile(dir + "/result.json"), nullptr, false);
    if (p.exitStatus != 0 || !result.is_object()) {
      std::printf("%s: no figure (%s)\n", usb ? "emulated USB" : "TCP/IP", p.err.c_str());
    } else {
      report(usb ? "emulated USB" : "TCP/IP", result);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
  }
}
