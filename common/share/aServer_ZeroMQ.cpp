// Setting up and taking down a link-sharing server: its record, its sockets, its discovery
// and its broker thread, and the direct link's packet filter.

#include "aServer_ZeroMQ.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "aCzmq.h"
#include "aDiscovery.h"
#include "aLink.h"
#include "aLinkTable_internal.h"
#include "aServerWire.h"
#include "aServer_internal.h"

namespace {

constexpr uint16_t kServerMarker = 0x5E4E;
constexpr int kMaxInterfaces = 50;

std::atomic<unsigned> gServerCount{0};

bool sValid(const aServer* s) { return s && s->marker == kServerMarker; }


// Binds a fresh in-process endpoint on `bound` and connects `connected` to it: a pair that
// carries messages between two threads of this process and cannot be reached from outside.
bool sMakePair(aServer* s, zsock_t** bound, zsock_t** connected, const char* name) {
  *bound = zsock_new(ZMQ_PAIR);
  *connected = zsock_new(ZMQ_PAIR);
  if (!*bound || !*connected) return false;
  char endpoint[64];
  snprintf(endpoint, sizeof endpoint, "inproc://qw-server-%u-%s", s->number, name);
  return zsock_bind(*bound, "%s", endpoint) == 0 && zsock_connect(*connected, "%s", endpoint) == 0;
}

// Where the frontend listens and how the server is found. A local server stays on the
// loopback interface whatever interface it was given, and is found through a slot there.
// Otherwise it listens on the given interface (the host's first one for 0 or 127.0.0.1)
// and answers beacons there.
bool sConfigureInterface(aServer* s) {
  uint32_t interfaces[kMaxInterfaces];
  const int count = aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
  SERVER_TRACE("_configureInterface found count: %d\n", count);
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (!s->localOnly) {
    if (s->interfaceAddress == 0 || s->interfaceAddress == loopback) {
      for (int i = 0; i < count && (s->interfaceAddress == 0 || s->interfaceAddress == loopback); ++i)
        if (interfaces[i] != loopback) s->interfaceAddress = interfaces[i];
    }
    if (s->interfaceAddress != loopback) return aServer_CreateBeacon(s);
  }
  s->interfaceAddress = loopback;
  s->hostAddress = loopback;
  // A server without a slot still serves; it is only not found.
  aServer_OpenSlot(s);
  return true;
}

bool sBindFrontend(aServer* s) {
  s->frontend = zsock_new(ZMQ_ROUTER);
  if (!s->frontend) return false;
  // Sends to a client whose connection is gone fail (EHOSTUNREACH) instead of vanishing,
  // so the broker can forget it.
  zsock_set_router_mandatory(s->frontend, 1);
  char address[INET_ADDRSTRLEN] = "";
  struct in_addr a;
  a.s_addr = s->interfaceAddress;
  inet_ntop(AF_INET, &a, address, sizeof address);
  const int port = zsock_bind(s->frontend, "tcp://%s:*", address);
  SERVER_TRACE("_findPortAndBindSocket: %d - %s\n", port, address);
  if (port <= 0) {
    SERVER_TRACE("Could not find open port\n");
    return false;
  }
  s->frontendPort = static_cast<uint16_t>(port);
  SERVER_TRACE("_initServer: server->frontendPort: %d\n", s->frontendPort);
  return true;
}

bool sInitServer(aServer* s) {
  SERVER_TRACE("_initServer:\n");
  s->stopping = false;
  if (!sConfigureInterface(s) || !sBindFrontend(s) ||
      !sMakePair(s, &s->fromFilter, &s->toBroker, "filter"))
    return false;
  s->broker = zactor_new(aServer_BrokerTask, s);
  if (!s->broker) return false;
  if (aLink_InstallUserPacketFilter(s->directLinkId, aServer_PacketFilter, s) != aErrNone) return false;
  s->filterInstalled = true;
  aLink_DrainPackets(s->directLinkId, aPacket_MatchAll, nullptr);
  return true;
}

void sDeinitServer(aServer* s) {
  SERVER_TRACE("PIPE! - Task\n");
  // Once the filter is removed, nothing uses the filter's end of the pair.
  if (s->filterInstalled) aLink_InstallUserPacketFilter(s->directLinkId, nullptr, nullptr);
  s->filterInstalled = false;
  s->stopping = true;
  // The broker is signalled and waited for: its loop wakes at least every 100 ms and never
  // blocks on a request in progress, so this is bounded.
  if (s->broker) zactor_destroy(&s->broker);
  (void)s->actorsExited.load(std::memory_order_acquire);
  if (s->beacon) zactor_destroy(&s->beacon);
  aServer_CloseSlot(s);
  zsock_destroy(&s->frontend);
  zsock_destroy(&s->toBroker);
  zsock_destroy(&s->fromFilter);
  s->frontendPort = 0;
  SERVER_TRACE("server task exit\n");
}

}  // namespace

bool aServer_SendParts(zsock_t* socket, const std::vector<std::string>& parts) {
  void* h = zsock_resolve(socket);
  for (size_t i = 0; i < parts.size(); ++i) {
    const int flags = ZMQ_DONTWAIT | (i + 1 < parts.size() ? ZMQ_SNDMORE : 0);
    if (zmq_send(h, parts[i].data(), parts[i].size(), flags) < 0) return false;
  }
  return true;
}

std::string aServer_NoteHeader(uint8_t kind, uint32_t number) {
  std::string h(5, '\0');
  h[0] = static_cast<char>(kind);
  memcpy(&h[1], &number, 4);
  return h;
}

bool aServer_ReadNoteHeader(zframe_t* frame, uint8_t* kind, uint32_t* number) {
  if (!frame || zframe_size(frame) != 5) return false;
  *kind = zframe_data(frame)[0];
  memcpy(number, zframe_data(frame) + 1, 4);
  return true;
}

aServer* aServer_Create(uint32_t directLinkId, uint32_t interfaceAddress, bool localOnly) {
  aCzmq_Prepare();
  aLinkEntryInfo info{};
  if (!aLink_GetEntryInfo(directLinkId, &info)) {
    SERVER_TRACE("Could not find device Item\n");
    return nullptr;
  }
  linkType type = 0;
  switch (info.type) {
    case USB: type = AWEAVE_USB; break;
    case TCPIP: type = AWEAVE_TCPIP; break;
    case SERIAL: type = AWEAVE_SERIAL; break;
    default:
      SERVER_TRACE("Unhandled linkType: %d\n", info.type);
      return nullptr;
  }
  aServer* s = new (std::nothrow) aServer();
  if (!s) return nullptr;
  s->marker = kServerMarker;
  s->directLinkId = directLinkId;
  s->serialNumber = info.ident0;
  s->serverType = type;
  s->localOnly = localOnly;
  s->interfaceAddress = interfaceAddress ? interfaceAddress : htonl(INADDR_LOOPBACK);
  s->hostAddress = htonl(INADDR_LOOPBACK);
  s->model = 0;
  s->moduleAddress = 0;
  s->number = ++gServerCount;
  s->slot = -1;
  s->stopping = false;
  return s;
}

aErr aServer_Start(aServer* server) {
  if (!sValid(server)) return aErrParam;
  if (server->broker) return aErrNone;
  if (!sInitServer(server)) {
    // Whatever started is stopped again; the record stays usable for destroy.
    sDeinitServer(server);
    return aErrResource;
  }
  return aErrNone;
}

aErr aServer_Destroy(aServer** server) {
  if (!server || !sValid(*server)) return aErrParam;
  aServer* s = *server;
  sDeinitServer(s);
  s->marker = 0;
  delete s;
  *server = nullptr;
  return aErrNone;
}

aErr aServer_GetPort(aServer* server, uint16_t* port) {
  if (!sValid(server) || !port) return aErrParam;
  *port = server->frontendPort;
  return aErrNone;
}

aErr aServer_GetInterface(aServer* server, uint32_t* interfaceAddress) {
  if (!sValid(server) || !interfaceAddress) return aErrParam;
  *interfaceAddress = server->interfaceAddress;
  return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t address) {
  if (!sValid(server)) return aErrParam;
  server->moduleAddress = address;
  return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model) {
  if (!sValid(server)) return aErrParam;
  server->model = model;
  return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server) {
  SERVER_TRACE("aServer_FlushFIFO\n");
  if (!sValid(server)) return aErrParam;
  if (server->broker) zstr_send(server->broker, "FLUSH");
  return aErrNone;
}
