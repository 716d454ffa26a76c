#pragma once
// The link engine: a packet link to one module over a byte stream. Each link has a reader
// thread (assembles packets, answers heartbeats, runs the user filter, queues the rest on
// the incoming queue) and a writer thread (drains the outgoing queue onto the stream). On a
// TCP/IP link a caller waiting in one of the awaits does the reader's work itself while it
// waits, and the reader thread stands by, so a reply reaches its caller without a hop
// between threads.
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

// Link identifiers are handed out from 1; 0 always means "no link". Every successful create
// must be balanced by one aLink_Destroy of the identifier it returned.
//
// Direct links are shared per module: a second create for the same serial number and kind
// returns the identifier of the existing link and raises its use count instead of opening
// the module twice. The creates below return 0 when the module cannot be reached (and hold
// nothing then).
//
// A link over the module's USB vendor interface, resynchronised before it returns.
uint32_t aLink_CreateUSB(uint32_t serialNumber);
// A link over TCP to a module with its own network interface. `address` is the IPv4
// address in network byte order (as in sockaddr_in.sin_addr.s_addr and linkSpec.ipAddress);
// `port` is in host byte order. While the link runs, a dropped connection is retried with a
// bounded back-off (status aLinkStatusIOError meanwhile), so a link outlives a module restart.
uint32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port);
// A link over a serial port carrying COBS frames; `path` is the device node, `baudRate` one
// of the standard rates in bits per second (any other rate gives 0).
uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* path, uint32_t baudRate);
// Legacy: a link on a stream the caller made; the link owns the stream from then on.
uint32_t aLink_Create(aStream* stream);

// Low-level steps of the creates above, for callers that build a link by hand: attach a
// stream to a table entry (returns `id`, or 0 when the entry is unknown or running), start
// its reader and writer threads, stop them. The creates and aLink_Reset do this for you.
uint32_t aLink_Init(uint32_t id, aStream* stream);
aErr aLink_Start(uint32_t id);
aErr aLink_Stop(aLink* link);
// Releases one use of the link and sets *id to 0. The last release stops the threads (the
// writer first sends what is queued, within a bound of about 2 s whatever the peer does),
// closes the stream and frees the queues. aErrNone when a use was released, aErrParam for
// a null pointer or an unknown identifier.
aErr aLink_Destroy(uint32_t* id);
// Stops the link, reopens its stream and starts it again, keeping its identifier and its
// (emptied) queues. Use it when aLink_GetStatus stays away from aLinkStatusRunning, for
// example aLinkStatusIOError on a USB module that re-enumerated; a TCP link reconnects by
// itself and needs no reset. Every user of a shared link sees the reset.
aErr aLink_Reset(uint32_t id);
aErr aLink_ResetLink(uint32_t id);  // the same as aLink_Reset
// Resynchronises with the module and waits up to about 2 s for it to answer; aErrNotReady
// when it does not. Packets queued in either direction are discarded.
aErr aLink_Sync(uint32_t id);
// Queues the one-byte force-route packet (1 when a link starts, 0 when it stops); aErrOverrun
// when the outgoing queue is full.
aErr aLink_ForceRoute(uint32_t id, uint8_t value);
// One of the aLinkStatus numbers above; aLinkStatusNoStream for an unknown identifier.
// Only aLinkStatusRunning means packets flow.
uint32_t aLink_GetStatus(uint32_t id);
// Waits up to timeoutMS (milliseconds) until the link's status is `status`, woken by the
// change itself; true when it is. False at once for an unknown identifier, and as soon as
// the link is destroyed. May be called from any thread.
bool aLink_AwaitStatus(uint32_t id, uint32_t status, uint32_t timeoutMS);
// Received packets the incoming queue dropped because nobody took them in time (a queue
// that overflows drops its whole backlog); 0 for an unknown link.
uint64_t aLink_GetDroppedPackets(uint32_t id);

// Sends a copy of `packet`; the caller keeps its packet. Packets go out in the order of the
// puts. On a TCP/IP link without pooling, a packet that finds nothing queued or being written
// is written at once on the caller's thread when the connection takes it without waiting;
// otherwise it is queued for the writer thread. It waits for the transport only to finish
// a packet the connection took in part, and for room in the outgoing queue: that queue holds
// at most aPACKETFIFO_MAX_PACKETS (1000) packets, and a put that finds it full waits up to
// about 2 s for the writer to send one. aErrOverrun when there is still no room, or the link
// stopped meanwhile: the packet is not queued, and nothing queued before it is lost, so the
// caller may put it again later. A transport that takes nothing does not cost the writer its
// packet: it is written again while the link runs, and later puts fail instead.
aErr aLink_PutPacket(uint32_t id, const aPacket* packet);
// The gets and awaits hand out a packet the caller owns and frees with aPacket_Destroy;
// null means nothing (matching) arrived. Time-outs are in milliseconds.
aPacket* aLink_GetPacket(uint32_t id);
// The waits end early (null) as soon as the link stops running: a module that drops off
// is reported at once rather than at the end of the time-out.
aPacket* aLink_AwaitPacket(uint32_t id, uint32_t timeoutMS);
aPacket* aLink_GetFirst(uint32_t id, aPacketTestProc test, void* ref);
aPacket* aLink_AwaitFirst(uint32_t id, aPacketTestProc test, void* ref, uint32_t timeoutMS);
// Discards every queued incoming packet the test matches and returns how many.
uint32_t aLink_DrainPackets(uint32_t id, aPacketTestProc test, void* ref);

// The filter runs for every complete incoming packet, one at a time, on whichever thread
// reads the link: its reader thread or a caller waiting in an await. Returning 1 consumes
// the packet. Null removes the filter; once the install (or removal) returns, the old
// filter is not running and will not run again, so its reference may go.
// It runs under two of the link's locks: the filter mutex (taken by this install) and the
// read lock (held by whoever reads the link's stream); the engine itself never waits (for
// room in a queue, for a write, for the stream) while holding the filter mutex. So the
// filter must be short and must not wait either. It may take its own locks and queue
// packets on this or other links (aLink_PutPacket; a full outgoing queue makes that wait,
// holding up this link's reading meanwhile). It must not: install or remove a filter on
// this link, wait for this link's packets (an await there gets nothing before its
// time-out), or start, stop, reset, sync or destroy this link (those wait for the thread
// that runs the filter). Code that holds a lock the filter takes must not install or
// remove the filter while holding it.
aErr aLink_InstallUserPacketFilter(uint32_t id, aPacketTestProc filter, void* ref);
aErr aLink_EnablePooledPackets(uint32_t id, bool on);

aErr aLink_PacketDebug_SetLogSize(uint32_t id, int size);
aErr aLink_PacketDebug_Enable(uint32_t id);
aErr aLink_PacketDebug_Disable(uint32_t id);
aErr aLink_PacketDebug_Read(uint32_t id, uint8_t* tag, uint32_t* size, uint8_t* buffer);
aErr aLink_PacketDebug_Write(uint32_t id, uint8_t tag, uint8_t length, const uint8_t* bytes);

