#pragma once
// The link engine: a packet link to one module over a byte stream. Each link has a reader
// thread (assembles packets, answers heartbeats, runs the user filter, queues the rest on
// the incoming queue) and a writer thread (drains the outgoing queue onto the stream).
// Links live in a process-wide table and are shared: creating a link to a module that
// already has one returns the same identifier and raises its use count.

#include <cstdint>

#include "aErr.h"
#include "aLinkDescriptor.h"
#include "aPacket.h"
#include "aStream.h"

// Link status numbers (aLink_GetStatus).
enum : uint32_t {
  aLinkStatusStopped = 0,
  aLinkStatusStarting = 1,
  aLinkStatusRunning = 2,
  aLinkStatusStopping = 3,
  aLinkStatusSyncing = 4,
  aLinkStatusNoStream = 5,
  aLinkStatusIOError = 6,
  aLinkStatusPacketError = 8,
};

// Reserved module addresses.
enum : uint8_t {
  aLinkPresenceAddress = 173,     // empty packet: every module answers from its own address
  aLinkForceRouteAddress = 175,   // one data byte: 1 when a link starts, 0 when it stops
};

struct aLink;  // the link record (opaque)

uint32_t aLink_CreateUSB(uint32_t serialNumber);
uint32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port);
uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* path, uint32_t baudRate);
// Shares the running direct link `directLinkId` (USB, TCP/IP or serial) through a
// link-sharing server and returns a client link connected to that server, or 0. The server
// listens on *interfaceAddress (IPv4, network byte order; 0 means the loopback interface),
// only on the loopback interface when localOnly; the frontend's port (host byte order) and
// the interface used are written back. From then on the direct link belongs to the server:
// destroying the returned client link (its last use) destroys the server and releases the
// direct link. Null port or interface, or id 0: 0.
uint32_t aLink_CreateServer(uint32_t directLinkId, uint16_t* port, uint32_t* interfaceAddress,
                            bool localOnly);
// A client link to the link-sharing server at address (IPv4, network byte order) and port
// (host byte order); every call makes a separate link. With a non-zero reference the
// existing link `reference` is shared instead (its use count raised) and returned; 0 when
// that link does not exist or the client link cannot be started.
uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t reference);
// Legacy: a link on a stream the caller made; the link owns the stream from then on.
uint32_t aLink_Create(aStream* stream);

uint32_t aLink_Init(uint32_t id, aStream* stream);
aErr aLink_Start(uint32_t id);
aErr aLink_Stop(aLink* link);
aErr aLink_Destroy(uint32_t* id);
aErr aLink_Reset(uint32_t id);
aErr aLink_ResetLink(uint32_t id);
aErr aLink_Sync(uint32_t id);
aErr aLink_ForceRoute(uint32_t id, uint8_t value);
uint32_t aLink_GetStatus(uint32_t id);
// Received packets the incoming queue dropped because nobody took them in time (a queue
// that overflows drops its whole backlog); 0 for an unknown link.
uint64_t aLink_GetDroppedPackets(uint32_t id);

aErr aLink_PutPacket(uint32_t id, const aPacket* packet);
aPacket* aLink_GetPacket(uint32_t id);
// The waits end early (null) as soon as the link stops running: a module that drops off
// is reported at once rather than at the end of the time-out.
aPacket* aLink_AwaitPacket(uint32_t id, uint32_t timeoutMS);
aPacket* aLink_GetFirst(uint32_t id, aPacketTestProc test, void* ref);
aPacket* aLink_AwaitFirst(uint32_t id, aPacketTestProc test, void* ref, uint32_t timeoutMS);
uint32_t aLink_DrainPackets(uint32_t id, aPacketTestProc test, void* ref);

// The filter runs on the reader thread for every complete incoming packet, with the link's
// filter mutex held; returning 1 consumes the packet. Null removes the filter.
aErr aLink_InstallUserPacketFilter(uint32_t id, aPacketTestProc filter, void* ref);
aErr aLink_EnablePooledPackets(uint32_t id, bool on);

aErr aLink_PacketDebug_SetLogSize(uint32_t id, int size);
aErr aLink_PacketDebug_Enable(uint32_t id);
aErr aLink_PacketDebug_Disable(uint32_t id);
aErr aLink_PacketDebug_Read(uint32_t id, uint8_t* tag, uint32_t* size, uint8_t* buffer);
aErr aLink_PacketDebug_Write(uint32_t id, uint8_t tag, uint8_t length, const uint8_t* bytes);

// Test hooks: the number of links in the table.
unsigned int aLink_TableSize();
