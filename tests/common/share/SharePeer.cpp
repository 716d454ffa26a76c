// Another process on a shared module, for the link-sharing tests.
//   share_peer server SIM_PORT        serve the simulated module; prints "PORT n"; runs
//                                     until stdin closes
//   share_peer load PORT OPTION COUNT COUNT sets of OPTION through the server at PORT, each
//                                     reply checked; prints "RESULT ok timeout stale wrong"
//   share_peer midset PORT            starts a byte-array set, prints "MIDSET" and waits to
//                                     be killed
// Every wait is bounded; exit status 0 unless the peer could not do its part.

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ShareSupport.h"

using namespace qwshare;

namespace {

int serve(uint16_t simPort) {
  uint32_t direct = aLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), simPort);
  if (!direct) return 1;
  uint16_t port = 0;
  uint32_t iface = 0;
  uint32_t client = aLink_CreateServer(direct, &port, &iface, true);
  if (!client) return 1;
  std::printf("PORT %u\n", port);
  std::fflush(stdout);
  pollfd pf{0, POLLIN, 0};
  for (int i = 0; i < 120; ++i) {
    if (poll(&pf, 1, 1000) > 0) {
      char c;
      if (read(0, &c, 1) <= 0) break;
    }
  }
  aLink_Destroy(&client);
  return 0;
}

int load(uint16_t port, uint8_t option, uint32_t count) {
  uint32_t id = aLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0);
  if (!id) return 1;
  unsigned ok = 0, timeout = 0, stale = 0, wrong = 0;
  for (uint32_t n = 0; n < count; ++n) {
    const uint32_t value = uint32_t(option) << 24 | n;
    if (!put(id, kModule, setInt(option, value))) return 1;
    // Replies to this process's own earlier requests may still come in late; anything
    // else on this option is someone else's reply.
    bool done = false;
    while (!done) {
      aPacket* reply = awaitSetReply(id, option, 6000);
      if (!reply) {
        ++timeout;
        break;
      }
      const uint32_t got = replyValue(reply);
      aPacket_Destroy(&reply);
      if (got == value) {
        ++ok;
        done = true;
      } else if (got >> 24 == option && (got & 0xFFFFFF) < n) {
        ++stale;
      } else {
        ++wrong;
        done = true;
      }
    }
  }
  std::printf("RESULT %u %u %u %u\n", ok, timeout, stale, wrong);
  std::fflush(stdout);
  aLink_Destroy(&id);
  return 0;
}

int midset(uint16_t port) {
  uint32_t id = aLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0);
  if (!id) return 1;
  auto packets = bytesSetPackets(kBytesOption, pattern(65536, 3));
  packets.resize(50);
  if (!sendAll(id, packets)) return 1;
  // A presence request is answered only after the server has taken everything sent
  // before it (it is not part of the set, so the set stays open).
  if (!put(id, aLinkPresenceAddress, {})) return 1;
  aPacket* reply = aLink_AwaitPacket(id, 5000);
  if (!reply) return 1;
  aPacket_Destroy(&reply);
  std::printf("MIDSET\n");
  std::fflush(stdout);
  aTime_MSSleep(60000);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && !std::strcmp(argv[1], "server")) return serve(uint16_t(std::atoi(argv[2])));
  if (argc >= 5 && !std::strcmp(argv[1], "load"))
    return load(uint16_t(std::atoi(argv[2])), uint8_t(std::atoi(argv[3])), uint32_t(std::atoi(argv[4])));
  if (argc >= 3 && !std::strcmp(argv[1], "midset")) return midset(uint16_t(std::atoi(argv[2])));
  std::fprintf(stderr, "usage: share_peer server SIM_PORT | load PORT OPTION COUNT | midset PORT\n");
  return 2;
}
