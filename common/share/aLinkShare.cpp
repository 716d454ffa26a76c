// Shared links: a link-sharing server in front of a direct link, and the client links that
// talk to such a server.

#include <atomic>

#include "aDebug.h"
#include "aLinkShare.h"
#include "aLinkTable_internal.h"
#include "aServer_ZeroMQ.h"
#include "aStream_ZeroMQClient.h"
#include "aTime.h"
#include "aUEI.h"

#define LINK_TRACE(...) aDEBUG_PRINTF(aDEBUG_LINK, __VA_ARGS__)
#define SERVER_TRACE(...) aDEBUG_PRINTF(aDEBUG_SERVER, __VA_ARGS__)

namespace {

constexpr uint32_t kDetailWaitMS = 1000;
constexpr int kDetailAttempts = 5;
constexpr uint8_t kModelOption = 8;

std::atomic<uint32_t> gClientCount{0};


// Sends one packet on the link and takes the next packet that arrives. Whatever was queued
// before the request is dropped first, so an old reply is never taken for this one.
aPacket* sAsk(uint32_t id, uint8_t address, uint8_t length, const uint8_t* data) {
  aLink_DrainPackets(id, aPacket_MatchAll, nullptr);
  aPacket* request = aPacket_CreateWithData(address, length, data);
  if (!request) return nullptr;
  aErr err = aLink_PutPacket(id, request);
  aPacket_Destroy(&request);
  return err == aErrNone ? aLink_AwaitPacket(id, kDetailWaitMS) : nullptr;
}

// The presence request: every module answers with an empty packet from its own address.
aErr sGetModuleAddress(uint32_t id, uint8_t* address) {
  *address = 0;
  const uint8_t none = 0;
  aPacket* reply = sAsk(id, aLinkPresenceAddress, 0, &none);
  if (!reply) return aErrTimeout;
  aErr err = aErrIO;
  if (reply->length == 0 && reply->address != 0) {
    *address = reply->address;
    err = aErrNone;
  }
  aPacket_Destroy(&reply);
  SERVER_TRACE("_getDeviceInfo: moduleAddress:%d\n", *address);
  return err;
}

// A get of the system entity's model option.
aErr sGetModel(uint32_t id, uint8_t address, uint8_t* model) {
  *model = 0;
  const uint8_t get[3] = {cmdSYSTEM, static_cast<uint8_t>(kModelOption | 0x40), 0x20};
  aPacket* reply = sAsk(id, address, sizeof get, get);
  if (!reply) return aErrTimeout;
  aErr err = aErrIO;
  if (reply->length == 4 && reply->address == address && reply->data[0] == cmdSYSTEM) {
    *model = reply->data[3];
    err = aErrNone;
  }
  aPacket_Destroy(&reply);
  SERVER_TRACE("aLink_GetModel: model:%d\n", *model);
  return err;
}

// Learns the module's address and model through the client link and gives them to the
// server (discovery answers carry them).
aErr sConfigureServerDetails(uint32_t clientId, aServer* server) {
  uint8_t address = 0;
  aErr err = sGetModuleAddress(clientId, &address);
  aServer_SetModuleAddress(server, address);
  if (err == aErrNone) {
    uint8_t model = 0;
    err = sGetModel(clientId, address, &model);
    SERVER_TRACE("_getDeviceInfo: model:%d - err: %d\n", model, err);
    aServer_SetModel(server, model);
  }
  if (err != aErrNone) {
    SERVER_TRACE("_getDeviceInfo: Flush FIFO\n");
    aServer_FlushFIFO(server);
  }
  return err;
}

}  // namespace

uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t reference) {
  LINK_TRACE("aLink_CreateClient - Address: %d, Port: %d, ref: %d)\n", address, port, reference);
  if (reference) {
    if (aLink_ChangeUseCount(reference, 1) < 0) {
      LINK_TRACE("The provided ref is invalid.\n");
      return 0;
    }
    LINK_TRACE("Using existing link - ConnectThroughLinkModule\n");
    return reference;
  }
  const uint32_t number = ++gClientCount;
  // A reset makes a new connection to the same server.
  uint32_t id = aLink_CreateEntry(address, port, number, AWEAVE, [address, port](aStream** s) {
    return aStream_CreateClient(address, port, s);
  });
  LINK_TRACE("Client sCreate2 - Address: %d, port: %d, id: %d, _clientCount: %d\n", address, port, id, number);
  aStream* stream = nullptr;
  aErr err = aStream_CreateClient(address, port, &stream);
  // The entry owns the stream from here on, so one destroy releases both.
  if (aLink_Init(id, stream) != id && err == aErrNone) err = aErrResource;
  if (err == aErrNone) err = aLink_EnableDirectWrites(id);
  aLink_ChangeUseCount(id, 1);
  if (err == aErrNone) err = aLink_Start(id);
  if (err != aErrNone) {
    aLink_Destroy(&id);
    return 0;
  }
  return id;
}

uint32_t aLink_CreateServer(uint32_t directLinkId, uint16_t* port, uint32_t* interfaceAddress, bool localOnly) {
  if (!port || !interfaceAddress || directLinkId == 0) return 0;
  aLinkEntryInfo info{};
  const bool found = aLink_GetEntryInfo(directLinkId, &info);
  SERVER_TRACE("sLookupEntryByID: deviceId: %d - found: %d\n", directLinkId, found);
  if (!found) {
    SERVER_TRACE("FAIL: sLookupEntryByID:\n");
    return 0;
  }
  aServer* server = aServer_Create(directLinkId, *interfaceAddress, localOnly);
  if (!server) {
    SERVER_TRACE("FAIL: aServer_Create:\n");
    return 0;
  }
  // The direct link's last release (by the client link below, or by the caller when the
  // server cannot be set up) destroys the server; nobody opens the module directly again
  // while the server owns it.
  aLink_SetReleaseHook(directLinkId, [server]() mutable { aServer_Destroy(&server); }, true);

  uint32_t clientId = 0;
  uint16_t serverPort = 0;
  uint32_t serverInterface = 0;
  bool ok = aServer_Start(server) == aErrNone;
  if (!ok) SERVER_TRACE("FAIL: aServer_Start:\n");
  ok = ok && aServer_GetPort(server, &serverPort) == aErrNone &&
       aServer_GetInterface(server, &serverInterface) == aErrNone;
  SERVER_TRACE("aServer_GetPort: port: %d\n", serverPort);
  SERVER_TRACE("aServer_GetInterface: interface: %d\n", serverInterface);
  if (ok) {
    clientId = aLink_CreateClient(serverInterface, serverPort, 0);
    if (!clientId) SERVER_TRACE("FAIL: aLink_CreateClient:\n");
    // The client link holds the caller's use of the direct link: its last release gives
    // that use back.
    ok = clientId != 0 &&
         aLink_SetReleaseHook(clientId, [directLinkId] {
           uint32_t direct = directLinkId;
           aLink_Destroy(&direct);
         }, false) == aErrNone;
  }
  if (ok) {
    aErr err = aErrTimeout;
    for (int attempt = 0; attempt < kDetailAttempts; ++attempt) {
      err = sConfigureServerDetails(clientId, server);
      if (err == aErrNone) break;
      SERVER_TRACE("FAIL: for _getDeviceInfo will try again. :\n");
      aTime_MSSleep(10);
    }
    if (err != aErrNone) SERVER_TRACE("FAIL: NULL != _getDeviceInfo:\n");
    ok = err == aErrNone;
  }
  if (!ok) {
    aDEBUG_PRINTF(aDEBUG_SERVER, "Failed to create server\n");
    // The direct link goes back to the caller as it was: without a server, and not
    // released by the client link.
    if (clientId) {
      aLink_SetReleaseHook(clientId, nullptr, false);
      aLink_Destroy(&clientId);
    }
    aLink_SetReleaseHook(directLinkId, nullptr, false);
    aServer_Destroy(&server);
    return 0;
  }
  *port = serverPort;
  *interfaceAddress = serverInterface;
  return clientId;
}
