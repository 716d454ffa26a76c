#pragma once
// The link record and what the link engine's two parts share: the table, the API and the
// packet debug log (aLink.cpp), and the reader and writer threads with resynchronisation
// (aLinkThreads.cpp). Not for other callers.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "aDebug.h"
#include "aLink.h"
#include "aMutex.h"
#include "aPacketLog.h"
#include "aThread.h"

#define LINK_TRACE(...) aDEBUG_PRINTF(aDEBUG_LINK, __VA_ARGS__)
#define PACKET_TRACE(...) aDEBUG_PRINTF(aDEBUG_PACKETS, __VA_ARGS__)

constexpr uint16_t kLinkMarker = 0xCEED;

enum SyncState : uint32_t {
  kSynced = 0,
  kSyncStateStart = 1,
  kSyncStateByte1 = 2,
  kSyncStateByte2 = 3,
  kSyncStateByte3 = 4,
  kSyncStateByte4 = 5,
};

// Who holds a link's read lock.
enum LinkReader : uint8_t {
  kNoReader = 0,
  kReaderThread = 1,
  kLeadingCaller = 2,  // a caller waiting for its packet reads the stream itself
};

// The reader's buffers: one block of bytes and the packets assembled from it.
struct LinkReadBuffers;

// The record lives as long as its table entry, and the entry as long as anyone holds it:
// callers that looked a link up keep using the record's mutexes and queue identifiers
// safely while another thread destroys or resets the link. Teardown only clears them.
//
// Lock order: control, then readLock, then userFilterMutex, then packetLogMutex, then the
// queues' own locks (aPacketFifo), then signalMutex. Each is held only for its own step;
// none is held across a stream write, a wait for the stream, or a wait for room in a queue,
// except that readLock is held by whoever reads the stream for as long as it reads, and
// control across a start's and a stop's thread handling (bounded: a start waits at most
// kStartWaitMS for its threads, a stop for the reader's current read and the writer's
// final flush).
struct aLink {
  std::atomic<uint16_t> marker{0};
  uint32_t id = 0;
  // Shared between callers and the link's two threads.
  std::atomic<uint8_t> running{0};
  std::atomic<uint32_t> status{0};
  std::atomic<uint8_t> inStarted{0};
  std::atomic<uint8_t> outStarted{0};
  std::atomic<uint32_t> syncState{0};
  // Fixed while the link runs; 0 once the link is destroyed.
  std::atomic<uint64_t> inFifo{0};
  std::atomic<uint64_t> outFifo{0};
  // Reading the stream and processing its bytes (packet assembly, resynchronisation, the
  // user filter, heartbeats, the incoming queue) is done by one thread at a time, holding
  // readLock: the reader thread, or on links with direct writes a caller waiting for a packet
  // (it "leads": it reads until its packet is queued, saving the hop through the reader
  // thread). The reader thread stays off the stream while callers lead.
  std::mutex readLock;
  std::atomic<uint8_t> reader{kNoReader};  // who holds readLock
  std::atomic<int> awaiting{0};            // callers waiting for a packet who may lead
  std::atomic<uint64_t> lastLeadMs{0};     // when a caller last read the stream (monotonic)
  // Owned by readLock's holder while the link runs, by the control lock's holder otherwise.
  LinkReadBuffers* readBuffers = nullptr;
  aPacket* rxPacket = nullptr;
  uint8_t syncAddress = 0;
  uint64_t lastSyncMs = 0;  // when presence requests were last sent for lack of data
  // Set by the creator of a link that is resynchronised right after it starts: the reader
  // waits for that request instead of reading, since a transport whose read cannot be woken
  // (libusb) would otherwise hold the presence requests back for a whole read time-out.
  std::atomic<uint8_t> syncAwaited{0};
  aStream* stream = nullptr;
  aThread* inThread = nullptr;
  aThread* outThread = nullptr;
  // Readable while the reader has something to do besides reading: a stop or a sync request.
  int wakeFd = -1;
  // Serialises start, stop, a reset's stop and restart, and the final destroy. A reset makes
  // its new stream (and waits between its attempts) without it.
  std::mutex control;
  // Wakes threads waiting for the link's threads to start or for a status change. It
  // guards nothing but those waits and is taken last, for a moment.
  std::mutex signalMutex;
  std::condition_variable changed;
  // Presence requests queued by resynchronisations since aLink_Sync last counted them.
  std::atomic<uint32_t> syncRequests{0};
  std::atomic<int> packetLogSize{0};
  // Guards packetLog, every put into and read from it, and writesInFlight.
  aMutex* packetLogMutex = nullptr;
  std::atomic<aPacketLog*> packetLog{nullptr};
  // With the log on, writes under way: the reader logs a received packet only when none
  // is, so a reply is never logged before the request that caused it. The write itself
  // happens without the log's lock; `written` wakes the reader.
  int writesInFlight = 0;
  std::condition_variable_any written;
  // Guards userFilter/userFilterRef; the filter runs with it held on the thread reading the
  // link (which also holds readLock). Never held across a wait for room in a queue or for
  // a write to finish.
  aMutex* userFilterMutex = nullptr;
  aPacketTestProc userFilter = nullptr;
  void* userFilterRef = nullptr;
  std::atomic<uint8_t> pooled{0};
  // The caller's thread writes a packet itself when nothing is queued or being written and
  // the transport takes it at once (TCP sockets).
  std::atomic<uint8_t> directWrites{0};

  aLink();
  ~aLink();
  aLink(const aLink&) = delete;
  aLink& operator=(const aLink&) = delete;
};

// Sets the status and wakes threads waiting for a status; a link that leaves "running"
// also wakes the callers waiting for its packets.
void linkSetStatus(aLink* link, uint32_t status);
// Wakes threads waiting on the link's `changed` condition (after a started flag was set).
void linkSignal(aLink* link);
// Wakes the reader (to notice a stop or a sync request) and the writer.
void linkWakeThreads(aLink* link);
// Wakes the reader thread alone.
void linkWakeReader(aLink* link);
// The reader's wake-up descriptor is cleared once it has woken.
void linkClearWake(aLink* link);
// A running link whose module is in step: callers may wait for its packets.
bool linkUsable(void* link);
// The link is running (a keep-waiting condition for the queue's waits).
bool linkStillRunning(void* link);

LinkReadBuffers* linkCreateReadBuffers();
void linkDestroyReadBuffers(LinkReadBuffers* buffers);
// Waits up to timeoutMS for the first incoming packet that passes the test, leading (reading
// the stream on this thread) whenever nobody else reads it. Only for links with direct
// writes; false from linkMayLead means the caller waits on the incoming queue instead.
bool linkMayLead(const aLink* link);
aPacket* linkAwaitLeading(aLink* link, aPacketTestProc test, void* ref, uint32_t timeoutMS);

void* linkInPipeProcess(void* arg);
void* linkOutPipeProcess(void* arg);

aErr linkQueueForceRoute(aLink* link, uint8_t value);
// Writes one packet to the stream and logs it; only the holder of the outgoing queue's claim.
// tryOnly: write it only if the transport takes it at once, else aErrBusy (nothing written).
// Without tryOnly, aErrBusy when the transport took nothing within its bound (nothing written).
aErr linkWritePacket(aLink* link, const aPacket* packet, bool tryOnly);
// A received packet into the log, after any write under way (see writesInFlight).
void linkLogReceived(aLink* link, const aPacket* packet);
// Around a stream write: true when the log is on and the write was counted as under way;
// the end logs the image when it was written and wakes the reader.
bool linkBeginLoggedWrite(aLink* link);
void linkEndLoggedWrite(aLink* link, bool logging, const uint8_t* image, size_t n, bool written);
// The same for a wire image, with the log's lock already held.
void linkLogImageLocked(aLink* link, uint8_t tag, const uint8_t* image, size_t n);
// Frees the packet log; only while the link's threads are stopped.
void linkDestroyPacketLog(aLink* link);

// Test hook: the number of links in the table.
unsigned int aLink_TableSize();
