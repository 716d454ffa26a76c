// Two processes sharing one module on the emulated USB bus, run by the module simulator as
// its command (so both are on its bus):
//   api_share_peer serve SERIAL   process A: opens the module over USB with sharing on and
//                                 serves it; starts process B and keeps sending its own
//                                 sets, checking each reply, until B ends
//   api_share_peer client SERIAL  process B: finds the server by discovery and drives the
//                                 module through it; then opens the module "over USB", which
//                                 A holds, and gets it through the server
// Both use the same option for their sets, each with its own values, so a reply routed to
// the wrong process shows as a wrong value. Prints what failed and exits 1, or exits 0.
// Every wait is bounded.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ChildCheck.h"
#include "EntityClass.h"
#include "Module.h"
#include "SetReply.h"
#include "ShareSupport.h"
#include "aTime.h"

using namespace Vantorel::Quarkwire;
using qwshare::kBytesOption;
using qwshare::kCommand;
using qwshare::kModule;

namespace {

constexpr uint8_t kSharedOption = 2;  // both processes set it
constexpr uint8_t kReadOption = 3;    // never written: reads back 0
constexpr uint8_t kStreamOption = 1;  // the module streams it


using setreply::Reply;
Reply set(Link& link, uint8_t option, uint32_t value) { return setreply::set(link, kModule, kCommand, option, value); }

bool setAndCheck(Link& link, uint8_t option, uint32_t value) { return set(link, option, value) == Reply::Ok; }

uint8_t countSample(const aPacket*, void* user) {
  ++*static_cast<std::atomic<int>*>(user);
  return 0;
}

// Waits (bounded) until the counter reaches n.
bool reaches(const std::atomic<int>& counter, int n, uint32_t ms) {
  const uint64_t end = aTime_GetMonotonicMS() + ms;
  while (counter < n && aTime_GetMonotonicMS() < end) aTime_MSSleep(10);
  return counter >= n;
}

int serve(const char* self, const char* serialText, uint32_t serial) {
  linkSpec spec{};
  spec.type = USB;
  spec.serialNumber = serial;
  Link link(spec, "A");  // default settings: sharing on, loopback only
  aErr err = link.connect();
  CHECK(err == aErrNone, "A: USB connect: %u", err);
  if (err != aErrNone) return 1;
  aWeaveConfig config;
  link.getConfig(&config);
  CHECK(config.port != 0, "A: no server port");

  std::atomic<int> samples{0};
  CHECK(link.registerStreamCallback(kModule, kCommand, kStreamOption, 0, true, countSample, &samples) == aErrNone,
        "A: stream callback refused");

  // A's own traffic, all through B's lifetime.
  std::atomic<bool> stop{false};
  // A reply may time out while the server is busy with B's long set (a Link waits one
  // second); a late one is dropped before A's next request. None may be B's.
  std::atomic<int> sets{0}, wrong{0}, none{0};
  std::thread sender([&] {
    for (uint32_t n = 0; !stop && n < 0xFFFFFF; ++n) {
      switch (set(link, kSharedOption, 0xA0000000u | n)) {
        case Reply::Ok: ++sets; break;
        case Reply::Wrong: ++wrong; break;
        case Reply::None: ++none; break;
      }
    }
  });

  pid_t b = fork();
  if (b == 0) {
    execl(self, self, "client", serialText, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = -1;
  for (int i = 0; b > 0 && i < 1200; ++i) {  // at most two minutes
    if (waitpid(b, &status, WNOHANG) == b) break;
    aTime_MSSleep(100);
  }
  if (b > 0 && !(WIFEXITED(status) || WIFSIGNALED(status))) {
    kill(b, SIGKILL);
    waitpid(b, &status, 0);
  }
  stop = true;
  sender.join();
  CHECK(b > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "A: process B failed (status %d)", status);
  CHECK(wrong == 0, "A: %d of its sets got a reply with another value", wrong.load());
  CHECK(sets >= 20, "A: only %d sets answered while B ran (%d not)", sets.load(), none.load());
  std::fprintf(stderr, "A: %d sets answered, %d time-outs while B ran\n", sets.load(), none.load());
  CHECK(samples >= 5, "A: %d stream samples", samples.load());
  link.registerStreamCallback(kModule, kCommand, kStreamOption, 0, false, nullptr, nullptr);
  CHECK(link.disconnect() == aErrNone, "A: disconnect failed");
  return childcheck::failures ? 1 : 0;
}

int client(uint32_t serial) {
  {
    // Found by the loopback probe, used through the server.
    Module module(kModule);
    aErr err = module.discoverAndConnect(AWEAVE, serial);
    CHECK(err == aErrNone, "B: networked discovery: %u", err);
    if (err != aErrNone) return 1;
    linkSpec spec{};
    module.getLinkSpecifier(&spec);
    CHECK(spec.type == AWEAVE_USB, "B: found link kind %u", spec.type);
    Link& link = *module.getLink();

    int bad = 0;
    for (uint32_t n = 0; n < 200; ++n)
      if (!setAndCheck(link, kSharedOption, 0xB0000000u | n)) ++bad;
    CHECK(bad == 0, "B: %d of its sets got no reply or another's", bad);
    EntityClass entity;
    entity.init(&module, kCommand, 0);
    uint32_t value = 1;
    err = entity.getUEI32(kReadOption, &value);
    CHECK(err == aErrNone && value == 0, "B: get: %u (value %u)", err, value);

    // 64 KiB in 2731 packets while A keeps sending; the module acknowledges only an
    // unbroken run.
    const std::vector<uint8_t> bytes = qwshare::pattern(65536, 5);
    err = entity.setUEIBytes(kBytesOption, bytes.data(), bytes.size());
    CHECK(err == aErrNone, "B: 64 KiB byte-array set: %u", err);
    for (uint32_t n = 200; n < 220; ++n)
      if (!setAndCheck(link, kSharedOption, 0xB0000000u | n)) ++bad;
    CHECK(bad == 0, "B: %d sets after the byte array failed", bad);

    std::atomic<int> samples{0};
    CHECK(link.registerStreamCallback(kModule, kCommand, kStreamOption, 0, true, countSample, &samples) == aErrNone,
          "B: stream callback refused");
    CHECK(reaches(samples, 5, 5000), "B: %d stream samples", samples.load());
    link.registerStreamCallback(kModule, kCommand, kStreamOption, 0, false, nullptr, nullptr);
  }
  {
    // Asked for over USB: A holds the interface, so the claim fails and the Link uses A's
    // server; by discovery and by a plain connect.
    Link found("B-usb-discovered");
    aErr err = found.discoverAndConnect(USB, serial);
    CHECK(err == aErrNone, "B: USB discovery with fallback: %u", err);
    linkSpec spec{};
    found.getLinkSpecifier(&spec);
    CHECK(isAWEAVE(spec.type), "B: USB discovery fell back to kind %u", spec.type);
    CHECK(setAndCheck(found, kSharedOption, 0xB1000000u), "B: set through the USB-discovered link");

    spec = linkSpec{};
    spec.type = USB;
    spec.serialNumber = serial;
    Link opened(spec, "B-usb-opened");
    err = opened.connect();
    CHECK(err == aErrNone, "B: USB connect to a module A serves: %u", err);
    CHECK(err != aErrNone || setAndCheck(opened, kSharedOption, 0xB2000000u), "B: set through the USB-opened link");
  }
  return childcheck::failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s serve|client SERIAL\n", argv[0]);
    return 2;
  }
  const uint32_t serial = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 16));
  const std::string mode = argv[1];
  if (mode == "serve") return serve(argv[0], argv[2], serial);
  if (mode == "client") return client(serial);
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
