// Object-layer figures against baselines measured in the same run, on one TCP link to the
// module simulator, in alternating rounds so that one noisy phase cannot decide a ratio:
//  1. a typed 32-bit get through Module and EntityClass, against the same request packet put
//     and its reply awaited directly on the same engine link;
//  2. a 64 KiB byte-array set (pooled and not pooled), in bytes per second, against the same
//     packets put directly on the same engine link (in the same windows) until the module's
//     reply.
// Usage: bench_api [gets-per-round] [sets-per-round] [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "BenchStats.h"
#include "EntityClass.h"
#include "Link_internal.h"
#include "Module.h"
#include "QwsimHarness.h"
#include "aLink.h"

using namespace Vantorel::Quarkwire;

namespace {

using Clock = std::chrono::steady_clock;
// The module simulator is configured with this address and entity, and every packet filter below
// matches on them.
constexpr uint8_t kAddress = 2, kEntity = 10;
constexpr size_t kArray = 65536;

using benchstats::seconds;
using benchstats::median;

// Exits at once with status 1, so a lost reply ends the benchmark without disconnecting or
// removing the temporary directory.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_api: %s\n", what);
  std::exit(1);
}

// Passed through the void pointer of aLink_AwaitFirst, so one filter can wait for replies to
// either option 3 or option 5.
struct ReplyMatch {
  uint8_t option;
};

// Accepts only a packet from the module's address with at least three bytes, the bench entity in
// byte 0, the awaited option byte in byte 1, and bit 0x40 of byte 2 clear.
bool isReply(const aPacket* p, void* ref) {
  return p->address == kAddress && p->length >= 3 && p->data[0] == kEntity &&
         p->data[1] == static_cast<ReplyMatch*>(ref)->option && (p->data[2] & 0x40) == 0;
}

bool isEmpty(const aPacket* p, void*) { return p->length == 0; }

// Returns the mean seconds per typed get of option 3; any error ends the run, and n must be
// positive for the division to mean anything.
double apiGets(EntityClass& entity, int n) {
  uint32_t value = 0;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i)
    if (entity.getUEI32(3, &value) != aErrNone) fail("typed get failed");
  return seconds(Clock::now() - start) / n;
}

// The request packet is built once and put again on each iteration, each put followed by waiting
// up to 2000 for its reply, so the mean covers a full request and reply.
double rawGets(uint32_t id, int n) {
  const uint8_t get[] = {kEntity, 3 | 0x40, 0x20};
  aPacket* request = aPacket_CreateWithData(kAddress, 3, get);
  ReplyMatch m{3};
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    aLink_PutPacket(id, request);
    aPacket* reply = aLink_AwaitFirst(id, isReply, &m, 2000);
    if (!reply) fail("raw get lost its reply");
    aPacket_Destroy(&reply);
  }
  double t = seconds(Clock::now() - start) / n;
  aPacket_Destroy(&request);
  return t;
}

// The packets of one byte-array set of option 5, as the Link cuts them.
std::vector<aPacket*> setRun(const std::vector<uint8_t>& data) {
  std::vector<aPacket*> run;
  uint8_t seq = 0;
  // Cuts the data into 24-byte chunks: 65536 bytes give 2730 full packets plus one of 16 bytes
  // (length 20), each with a trailing sequence byte that counts modulo 128 and has its high bit
  // set on every packet but the last.
  for (size_t off = 0; off < data.size();) {
    size_t take = std::min<size_t>(24, data.size() - off);
    uint8_t bytes[28] = {kEntity, 5 | 0x80, 0x20};
    std::copy(data.begin() + long(off), data.begin() + long(off + take), bytes + 3);
    off += take;
    bytes[3 + take] = static_cast<uint8_t>((seq & 0x7F) | (off < data.size() ? 0x80 : 0));
    seq = static_cast<uint8_t>((seq + 1) & 0x7F);
    run.push_back(aPacket_CreateWithData(kAddress, static_cast<uint8_t>(take + 4), bytes));
  }
  return run;
}

// Every 500 packets an empty presence packet is put and its empty answer awaited before more are
// sent; for the 2731-packet run that happens at k = 500, 1000, 1500, 2000 and 2500.
double rawSets(uint32_t id, const std::vector<aPacket*>& run, int n) {
  const uint8_t none = 0;
  aPacket* presence = aPacket_CreateWithData(aLinkPresenceAddress, 0, &none);
  ReplyMatch m{5 | 0xC0};
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    for (size_t k = 0; k < run.size(); ++k) {
      if (k > 0 && k % 500 == 0) {
        aLink_PutPacket(id, presence);
        aPacket* answer = aLink_AwaitFirst(id, isEmpty, nullptr, 5000);
        if (!answer) fail("raw window not written");
        aPacket_Destroy(&answer);
      }
      aLink_PutPacket(id, run[k]);
    }
    aPacket* reply = aLink_AwaitFirst(id, isReply, &m, 10000);
    // The set fails when no reply comes or when bit 0x80 of the reply's third byte is set.
    if (!reply || (reply->data[2] & 0x80)) fail("raw set not acknowledged");
    aPacket_Destroy(&reply);
  }
  double t = seconds(Clock::now() - start) / n;
  aPacket_Destroy(&presence);
  return t;
}

double apiSets(EntityClass& entity, const std::vector<uint8_t>& data, int n) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i)
    if (entity.setUEIBytes(5, data.data(), data.size()) != aErrNone) fail("byte-array set failed");
  return seconds(Clock::now() - start) / n;
}

}  // namespace

int main(int argc, char** argv) {
  const int gets = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int sets = argc > 2 ? std::atoi(argv[2]) : 5;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;

  std::string dir = qwtest::makeTempDir("bench-api");
  qwtest::json module = {
      {"serial", "40F5849A"},
      {"address", kAddress},
      {"tcp", 0},
      {"entities", qwtest::json::array({{{"command", kEntity},
                                         {"index", 0},
                                         {"options",
                                          {{"3", {{"type", "int"}, {"value", 1}}},
                                           {"5", {{"type", "bytes"}, {"writable", true}}}}}}})}};
  qwtest::writeFile(dir + "/config.json",
                    qwtest::json{{"modules", qwtest::json::array({module})}}.dump());
  qwtest::Sim sim({"--config", dir + "/config.json"}, 1200);

  Module m(kAddress, false, 0);
  aWeaveConfig direct;
  direct.enabled = 0;
  m.setConfig(direct);
  linkSpec spec{};
  spec.type = TCPIP;
  spec.serialNumber = 0x40F5849A;
  spec.ipAddress = htonl(INADDR_LOOPBACK);
  spec.port = sim.port();
  if (m.connectFromSpec(spec) != aErrNone) fail("no connection");
  EntityClass entity;
  entity.init(&m, kEntity, 0);
  // The raw baselines put their packets on the Module's own link, so both paths share one engine
  // link.
  const uint32_t id = LinkInternal::of(*m.getLink())->linkId;

  apiGets(entity, gets / 10);  // warm-up
  rawGets(id, gets / 10);
  std::vector<double> api, raw;
  // Raw and Module measurements alternate within each round, and the medians over rounds are
  // compared.
  for (int r = 0; r < rounds; ++r) {
    raw.push_back(rawGets(id, gets));
    api.push_back(apiGets(entity, gets));
  }
  std::printf("typed get: Module %.1f us, raw request/reply %.1f us, ratio %.2f (target <= 1.2)\n",
              median(api) * 1e6, median(raw) * 1e6, median(api) / median(raw));

  std::vector<uint8_t> data(kArray);
  // A repeating pattern, i times 7 truncated to a byte, fills the array.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // The raw packets are cut once and reused across both pooling modes and every round.
  std::vector<aPacket*> run = setRun(data);
  for (bool pooled : {false, true}) {
    m.getLink()->enablePooledPackets(pooled);
    apiSets(entity, data, 1);  // warm-up
    std::vector<double> a, b;
    for (int r = 0; r < rounds; ++r) {
      b.push_back(rawSets(id, run, sets));
      a.push_back(apiSets(entity, data, sets));
    }
    // Throughput is 65536 bytes over the median seconds; for example, a median of 0.1 s prints
    // 0.66 MB/s. The ratio is raw time over Module time, so below 1 the Module is slower.
    std::printf(
        "64 KiB set%s: %.2f MB/s through Module, raw packets %.2f MB/s (%.0f packets/s), "
        "ratio %.2f\n",
        pooled ? " (pooled)" : "", kArray / median(a) / 1e6, kArray / median(b) / 1e6,
        run.size() / median(b), median(b) / median(a));
  }
  for (aPacket* p : run) aPacket_Destroy(&p);
  m.disconnect();
  // The temporary directory is removed through the shell only on a successful run.
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
