// Recovery of an LPC17xx image through its ISP boot loader at 115200 baud, on qwsim's boot
// loader module (every byte paced at 10 bit times, ~100 ms per sector erased, 1 ms per 256
// bytes programmed):
//  1. our programming path (connect, synchronise, LpcProgrammer, echo on, go) as a ratio to
//     the wire time of the bytes the protocol must carry for the image: its UU-encoded data
//     lines (45 bytes a line, 63 characters with CR LF, the last line shorter), a checksum
//     line (the decimal sum and CR LF) after every 20 lines and after the last, and the
//     chip's "OK\r\n" for each, at 10 bit times a byte. Commands and their answers, the
//     synchronisation and the chip's own erase and programming time are not counted: they
//     are what a programming path adds, and the breakdown shows how much.
//  2. against Debian's lpc21isp writing the same image to the same simulator at the same rate.
// Each run starts a fresh simulator whose flash holds an older image of the same size (what a
// module that needs recovering has), or nothing with "blank". Rounds alternate between the
// two sides; medians are reported. Both sides' flash is compared with the image. Each round
// also measures, on a third fresh simulator, what one command's round trip costs beyond the
// wire time of its bytes (the two processes waking up), to show what our path's waits for
// answers cost in all.
// Usage: bench_recovery [rounds=3] [KiB=256] [old|blank]

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchStats.h"
#include "LpcImage.h"
#include "LpcProgrammer.h"
#include "NXPSerialClass.h"
#include "QwsimHarness.h"
#include "RunProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchstats::median;
using json = nlohmann::json;
using Bytes = std::vector<unsigned char>;

constexpr unsigned kBaud = 115200;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_recovery: %s\n", what.c_str());
  std::exit(1);
}

double wireSeconds(double bytes) { return bytes * 10.0 / kBaud; }

// The bytes the protocol must carry for the image (see the top of the file).
size_t protocolBytes(const Bytes& image) {
  size_t bytes = 0, lines = 0;
  uint32_t sum = 0;
  for (size_t at = 0; at < image.size(); at += 45) {
    const size_t n = std::min<size_t>(45, image.size() - at);
    bytes += 1 + (n + 2) / 3 * 4 + 2;
    for (size_t i = 0; i < n; ++i) sum += image[at + i];
    if (++lines == 20 || at + n == image.size()) {
      bytes += std::to_string(sum).size() + 2 + 4;
      lines = 0;
      sum = 0;
    }
  }
  return bytes;
}

struct Run {
  double seconds = 0;
  json report;
};

// A fresh simulator for one run, its flash holding `old` (nothing when empty).
class Chip {
 public:
  Chip(const std::string& dir, const Bytes& old) : dir_(dir) {
    json boot = {{"chip", "lpc"}, {"flash_file", dir + "/flash.bin"}};
    std::remove((dir + "/flash.bin").c_str());
    if (!old.empty()) {
      qwtest::writeFile(dir + "/old.bin", std::string(old.begin(), old.end()));
      boot["flash_image"] = dir + "/old.bin";
    }
    json cfg = {{"modules", json::array({{{"serial", "40F5849A"}, {"boot", boot}}})}};
    qwtest::writeFile(dir + "/config.json", cfg.dump());
    sim_ = std::make_unique<qwtest::Sim>(
        std::vector<std::string>{"--config", dir + "/config.json", "--report", dir + "/report.json"}, 900);
    port = sim_->ready["modules"][0]["boot"]["pty"].get<std::string>();
  }

  // Stops the simulator; its report, after checking that flash holds the image and nothing else.
  json finish(const Bytes& image, const char* who) {
    sim_->stop();
    json report = json::parse(qwtest::readFile(dir_ + "/report.json"))["modules"][0]["boot"];
    std::string flash = qwtest::readFile(dir_ + "/flash.bin");
    std::string want(image.begin(), image.end());
    want.resize(flash.size(), '\xFF');
    if (flash.empty() || flash != want) fail(std::string(who) + ": flash does not hold the image");
    return report;
  }

  std::string port;

 private:
  std::string dir_;
  std::unique_ptr<qwtest::Sim> sim_;
};

// Reads one "\r\n"-ended line within 2 s.
std::string readLine(int fd) {
  std::string line;
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, qwtest::msLeft(deadline)) <= 0) fail("probe: no answer");
    char c;
    if (::read(fd, &c, 1) != 1) fail("probe: read");
    line += c;
  }
  return line;
}

// Seconds one exchange (a short command and its answer) takes beyond the wire time of its
// bytes, on a fresh simulator: the mean of 100 part-number queries with the echo off (the
// mean, since the waits of a whole recovery add up).
double exchangeLatency(const std::string& dir) {
  Chip chip(dir, {});
  int fd = ::open(chip.port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  if (fd < 0 || tcgetattr(fd, &t) != 0) fail("probe: open");
  cfmakeraw(&t);
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  tcsetattr(fd, TCSANOW, &t);
  auto say = [fd](const std::string& text) {
    if (::write(fd, text.data(), text.size()) != ssize_t(text.size())) fail("probe: write");
  };
  say("?");
  readLine(fd);
  say("Synchronized\r\n");
  readLine(fd);
  readLine(fd);
  say("14746\r\n");
  readLine(fd);
  readLine(fd);
  say("A 0\r\n");
  readLine(fd);
  readLine(fd);
  double extra = 0;
  const int n = 100;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    say("J\r\n");
    const size_t answered = readLine(fd).size() + readLine(fd).size();
    extra += std::chrono::duration<double>(Clock::now() - start).count() - wireSeconds(double(3 + answered));
  }
  ::close(fd);
  return extra / n;
}

Run ours(const std::string& dir, const Bytes& image, const Bytes& old) {
  Chip chip(dir, old);
  NXPSerialClass isp;
  const auto start = Clock::now();
  if (isp.Connect(chip.port.c_str(), kBaud) != aErrNone || isp.Sync() != aErrNone) fail("ours: no sync");
  LpcProgrammer::Result r = LpcProgrammer::Program(isp, {{0, image}});
  if (r.err != aErrNone) fail("ours: programming failed at step " + std::to_string(int(r.step)));
  if (isp.SetEcho(true) != aErrNone || isp.ExecuteFrom(0) != aErrNone) fail("ours: no start");
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  isp.Disconnect();
  run.report = chip.finish(image, "ours");
  return run;
}

Run theirs(const std::string& dir, const Bytes& image, const Bytes& old) {
  Chip chip(dir, old);
  const std::string file = dir + "/image.bin";
  qwtest::writeFile(file, std::string(image.begin(), image.end()));
  const auto start = Clock::now();
  qwtest::ProcessResult p =
      qwtest::RunProcess({"lpc21isp", "-bin", file, chip.port, std::to_string(kBaud), "14746"}, 600000);
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (p.exitStatus != 0) fail("lpc21isp failed: " + p.out.substr(p.out.size() > 2000 ? p.out.size() - 2000 : 0) + p.err);
  run.report = chip.finish(image, "lpc21isp");
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const size_t kib = argc > 2 ? size_t(std::max(1, std::atoi(argv[2]))) : 256;
  const bool blank = argc > 3 && std::string(argv[3]) == "blank";
  if (kib > 512) fail("the flash holds 512 KiB");
  char dir[] = "/tmp/bench-recovery-XXXXXX";
  if (!mkdtemp(dir)) fail("mkdtemp");
  const Bytes image = qwtest::lpcBootableImage(kib * 1024, 1);
  const Bytes old = blank ? Bytes() : qwtest::lpcBootableImage(kib * 1024, 2);
  const double wire = wireSeconds(double(protocolBytes(image)));

  std::vector<double> mine, lpc, latency;
  json last, lastLpc;
  for (int r = 0; r < rounds; ++r) {
    Run a = ours(dir, image, old);
    Run b = theirs(dir, image, old);
    latency.push_back(exchangeLatency(dir));
    std::printf("round %d: ours %.3f s, lpc21isp %.3f s, exchange latency %.2f ms\n", r + 1, a.seconds, b.seconds,
                latency.back() * 1e3);
    std::fflush(stdout);
    mine.push_back(a.seconds);
    lpc.push_back(b.seconds);
    last = a.report;
    lastLpc = b.report;
  }
  const double ourTime = median(mine), lpcTime = median(lpc);
  const double carried = wireSeconds(last["bytes_in"].get<double>() + last["bytes_out"].get<double>());
  const double busy = last["busy_ms"].get<double>() / 1000.0;
  // Our path waits once per command, except that each copy rides with its prepare, and once
  // per checksum.
  double exchanges = last["checksums"].get<double>();
  for (auto& [name, count] : last["commands"].items()) exchanges += name == "C" ? 0 : count.get<double>();
  std::printf("%zu KiB image at %u baud, flash %s; %zu protocol bytes on the wire: %.3f s\n", kib, kBaud,
              blank ? "blank" : "holding an older image", protocolBytes(image), wire);
  std::printf("ours: %.3f s, ratio to the wire time %.3f (target <= 1.05)\n", ourTime, ourTime / wire);
  std::printf("  where it goes: all bytes carried %.0f in + %.0f out = %.3f s (commands and answers %.3f s), "
              "chip erasing %d sectors and programming %.3f s, the rest %.3f s (%.0f exchanges x %.2f ms "
              "measured latency = %.3f s)\n",
              last["bytes_in"].get<double>(), last["bytes_out"].get<double>(), carried, carried - wire,
              last["sectors_erased"].get<int>(), busy, ourTime - carried - busy, exchanges, median(latency) * 1e3,
              exchanges * median(latency));
  std::printf("lpc21isp: %.3f s (bytes %.0f in + %.0f out, %d sectors erased, chip busy %.3f s); "
              "ours is %.2f x as fast (target > 1)\n",
              lpcTime, lastLpc["bytes_in"].get<double>(), lastLpc["bytes_out"].get<double>(),
              lastLpc["sectors_erased"].get<int>(), lastLpc["busy_ms"].get<double>() / 1000.0, lpcTime / ourTime);
  std::system((std::string("rm -rf '") + dir + "'").c_str());
  return 0;
}
