#pragma once
// The link-sharing server's record and what its files share: setup (aServer_ZeroMQ.cpp),
// the broker (aServerBroker.cpp), the direct link's packet filter (aServerCapture.cpp) and
// discovery (aServerDiscovery.cpp). Internal to the sharing library.
//
// Threads: the broker owns every socket of the server but one, the filter's end of the
// in-process pair, which only the packet filter uses (on whichever thread reads the direct
// link, one at a time under the link's filter lock). Replies and stream wake-ups travel from
// the filter to the broker on that pair; no socket is used by two threads.

#include <czmq.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "aDiscovery.h"
#include "aMulticast.h"
#include "aServerCapture.h"
#include "aServer_ZeroMQ.h"

// Notes from the packet filter to the broker: a 5-byte frame (the kind, then a 32-bit
// number in host order), for replies followed by one frame holding every reply packet.
enum : uint8_t {
  aSERVER_NOTE_REPLIES = 3,  // the replies to request `number` follow
  aSERVER_NOTE_STREAM = 6,   // a stream batch is due
};

struct aServer {
  uint16_t marker;
  uint32_t directLinkId;
  uint32_t serialNumber;
  linkType serverType;
  bool localOnly;
  uint32_t interfaceAddress;  // network byte order
  uint32_t hostAddress;       // network byte order; what discovery answers carry
  std::atomic<uint8_t> model;
  std::atomic<uint8_t> moduleAddress;
  unsigned number;  // names the in-process endpoints

  zactor_t* broker;
  // Discovery: a beacon on a network interface, or a slot on the loopback interface (the
  // receiving socket's descriptor and the sending socket). The broker uses them.
  zactor_t* beacon;
  int slot;
  aMulticast* slotAnswer;
  uint16_t frontendPort;
  zsock_t* frontend;    // ROUTER the clients connect to; the broker
  zsock_t* fromFilter;  // PAIR; the broker
  zsock_t* toBroker;    // PAIR; the packet filter
  std::atomic<bool> stopping;
  // The broker adds one as it ends. Its owner reads it after the actor's final signal: that
  // signal travels through ZeroMQ, which the thread sanitizer cannot follow.
  std::atomic<int> actorsExited;
  bool filterInstalled;
  aServerCapture capture;
};

// Sends the parts as one message without blocking: all of it or nothing.
bool aServer_SendParts(zsock_t* socket, const std::vector<std::string>& parts);
// A note's 5-byte header frame, and reading one back (false when the frame is not one).
std::string aServer_NoteHeader(uint8_t kind, uint32_t number);
bool aServer_ReadNoteHeader(zframe_t* frame, uint8_t* kind, uint32_t* number);

// The broker actor (argument: the server).
void aServer_BrokerTask(zsock_t* pipe, void* server);
// The direct link's packet filter while the server runs (reference: the server).
bool aServer_PacketFilter(const aPacket* packet, void* server);

// Discovery. The beacon and the slot are made before the broker starts and released after
// it ends; in between only the broker uses them.
bool aServer_CreateBeacon(aServer* s);
// Claims the first free slot; false when none is free (the server is then not found).
bool aServer_OpenSlot(aServer* s);
void aServer_CloseSlot(aServer* s);
// Broker: answers one probe waiting on the slot; false when nothing was waiting.
bool aServer_AnswerProbe(aServer* s);
// Broker: one message from the beacon. A searcher's probe starts publishing the server's
// linkSpec (noting the time in *since) unless that already runs.
void aServer_HearBeacon(aServer* s, uint64_t* since);
// Broker: stops publishing once it has run long enough.
void aServer_SilenceBeacon(aServer* s, uint64_t* since, uint64_t now);
