// How the sharing server is found: a beacon on a network interface, or a slot on the
// loopback interface (a receiver on aDISCOVERY_PROBE_PORT + j of the slot group, answering
// each probe with the server's linkSpec on aDISCOVERY_ANSWER_PORT + j).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "aBeaconInterface_internal.h"
#include "aDiscovery_internal.h"
#include "aServerWire.h"
#include "aServer_internal.h"
#include "aTime.h"

namespace {

constexpr uint64_t kBeaconAnswerMS = 2000;  // how long a server answers one beacon probe
constexpr int kBeaconIntervalMS = 100;

linkSpec sNetworkSpec(const aServer* s) {
  linkSpec spec;
  memset(&spec, 0, sizeof spec);
  spec.type = s->serverType;
  spec.serialNumber = s->serialNumber;
  spec.module = s->moduleAddress;
  spec.model = s->model;
  spec.ipAddress = s->hostAddress;
  spec.port = s->frontendPort;
  aDEBUG_PRINTF(aDEBUG_BEACON, "Creating Network Spec: Address: %d, Port: %d\n", spec.ipAddress, spec.port);
  return spec;
}

// The receiving socket of slot port `port`, bound to the port on every local address and
// joined to the slot group on the loopback interface, as a searcher's own probe socket would
// be: a searcher that cannot bind the port knows the slot is held. Never blocks, so the
// broker can wait on it with its sockets. -1 when the port is taken.
int sSlotReceiver(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  ip_mreq join{};
  join.imr_multiaddr.s_addr = htonl(aDISCOVERY_SLOT_GROUP);
  join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool aServer_CreateBeacon(aServer* s) {
  char text[INET_ADDRSTRLEN] = "";
  if (aDiscovery_ConvertIPv4Interface(s->interfaceAddress, text, sizeof text) == 0) return false;
  SERVER_TRACE("Setting interface for user: (s)%s - (i)%d\n", text, s->interfaceAddress);
  char* host = nullptr;
  zBeaconInterface_newBeacon(text, aDISCOVERY_BEACON_PORT, &s->beacon, &host);
  SERVER_TRACE("Beacon hostname(Server): %s - Port: %d\n", host ? host : "", aDISCOVERY_BEACON_PORT);
  struct in_addr a {};
  const bool ok = host && inet_pton(AF_INET, host, &a) == 1;
  zstr_free(&host);
  if (!ok) return false;
  s->hostAddress = a.s_addr;
  zsock_send(s->beacon, "sb", "SUBSCRIBE", aDISCOVERY_BEACON_PROBE, aDISCOVERY_BEACON_PROBE_SIZE);
  zsock_set_rcvtimeo(s->beacon, kBeaconIntervalMS);
  return true;
}

bool aServer_OpenSlot(aServer* s) {
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  const uint32_t group = htonl(aDISCOVERY_SLOT_GROUP);
  for (int j = 0; j < aDISCOVERY_SLOTS && !s->slotAnswer; ++j) {
    s->slot = sSlotReceiver(static_cast<uint16_t>(aDISCOVERY_PROBE_PORT + j));
    if (s->slot < 0) continue;
    s->slotAnswer = aMulticast_Create(loopback, group, static_cast<uint16_t>(aDISCOVERY_ANSWER_PORT + j), true);
    if (s->slotAnswer) {
      SERVER_TRACE("Discovery port offset: %d\n", j);
    } else {
      close(s->slot);
      s->slot = -1;
    }
  }
  if (!s->slotAnswer) SERVER_TRACE("No free discovery slot: the server cannot be discovered\n");
  return s->slotAnswer != nullptr;
}

void aServer_CloseSlot(aServer* s) {
  if (s->slot >= 0) close(s->slot);
  s->slot = -1;
  if (s->slotAnswer) aMulticast_Destroy(&s->slotAnswer);
}

bool aServer_AnswerProbe(aServer* s) {
  uint8_t probe[4];
  const ssize_t n = recv(s->slot, probe, sizeof probe, MSG_DONTWAIT);
  if (n < 0) return false;
  if (n != 4 || memcmp(probe, aDISCOVERY_PROBE_MAGIC, 4) != 0) {
    SERVER_TRACE("We something else on multicast\n");
    return true;
  }
  SERVER_TRACE("We got the multicast magic value\n");
  if (s->model == 0) {
    SERVER_TRACE("Discovery not allowed (Multicast), model not set.\n");
  } else {
    linkSpec spec = sNetworkSpec(s);
    const int sent = aMulticast_Send(s->slotAnswer, &spec, sizeof spec);
    SERVER_TRACE("Sent: %d to the reply port\n", sent);
  }
  return true;
}

void aServer_HearBeacon(aServer* s, uint64_t* since) {
  char* sender = zstr_recv(s->beacon);
  zframe_t* content = sender ? zframe_recv(s->beacon) : nullptr;
  zstr_free(&sender);
  const bool probe = content && zframe_size(content) >= aDISCOVERY_BEACON_PROBE_SIZE &&
                     memcmp(zframe_data(content), aDISCOVERY_BEACON_PROBE, aDISCOVERY_BEACON_PROBE_SIZE) == 0;
  zframe_destroy(&content);
  if (!probe || *since) return;
  if (s->model == 0) {
    SERVER_TRACE("Discovery not allowed (beacon), model not set.\n");
    return;
  }
  linkSpec spec = sNetworkSpec(s);
  zsock_send(s->beacon, "sbi", "PUBLISH", &spec, sizeof spec, kBeaconIntervalMS);
  *since = aTime_GetMonotonicMS();
}

void aServer_SilenceBeacon(aServer* s, uint64_t* since, uint64_t now) {
  if (!*since || now - *since <= kBeaconAnswerMS) return;
  zstr_sendx(s->beacon, "SILENCE", nullptr);
  *since = 0;
  SERVER_TRACE("Beacon silenced\n");
}
