// The link's reader and writer threads: packet assembly in blocks, resynchronisation,
// heartbeats, the user filter, and writing the outgoing queue.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "aLink_internal.h"
#include "aPacketFifo.h"
#include "aPacketFifo_internal.h"
#include "aStream_internal.h"
#include "aTime.h"

namespace {

constexpr size_t kPoolSize = 4096;
constexpr size_t kPoolFill = 4066;  // keep appending while the pool holds at most this much
// The writer's wait for a packet; a stop wakes it at once.
constexpr uint32_t kWriterWaitMS = 10000;
// What is still queued when a link stops goes out within this time, whatever the peer does.
constexpr uint64_t kFinalFlushMS = 2000;
// After a read failure the reader waits this long (or until stopped) before it reads again.
constexpr int kErrorPauseMS = 100;
// A link that is resynchronising asks again at this pace while no byte arrives, whatever
// the transport's own read time-out.
constexpr uint64_t kSyncRetryMS = 250;
// How long the reader holds back for an active taker when the incoming queue is about to
// overflow.
constexpr uint32_t kRoomWaitMS = 200;
// Bytes taken from the stream at once.
constexpr size_t kReadBlock = 1024;
// The reader thread stays off the stream while callers lead and for this long after one last
// read it, so that a caller's next request and reply go without it; it looks again this
// often (a stop or a sync request wakes it at once).
constexpr uint64_t kParkMS = 20;
constexpr int kParkSliceMS = 10;
// A leading caller looks at the link's state at least this often while no byte comes; a stop
// waits for at most one slice.
constexpr uint64_t kLeadSliceMS = 10;
// A caller that cannot lead waits on the incoming queue in slices of this length at most,
// trying again to lead in between (whoever gives up the stream also wakes it).
constexpr uint64_t kFollowSliceMS = 20;

// The link whose stream the current thread reads (its reader thread, or a leading caller):
// a user filter running on it that waits for a packet must not try to lead.
thread_local const aLink* tReadingLink = nullptr;

// Queues six presence requests; the module answers each with an empty packet from its own
// address, which the resynchronisation state machine looks for.
void sStartSync(aLink* link) {
  linkSetStatus(link, aLinkStatusSyncing);
  link->syncState = kSyncStateStart;
  aPacket_Reset(link->rxPacket);
  aPacket request = {};
  request.marker = aPACKET_MARKER;
  request.address = aLinkPresenceAddress;
  request.count = 2;
  const aPacket* six[6] = {&request, &request, &request, &request, &request, &request};
  if (aPacketFifo_PutMany(link->outFifo, six, 6) == aErrNone) {
    link->syncRequests += 6;
    link->syncState = kSyncStateByte1;
  }
}

void sSyncByte(aLink* link, uint8_t byte) {
  switch (link->syncState.load()) {
    case kSyncStateStart:
      sStartSync(link);
      break;
    case kSyncStateByte1:
      if (byte != 0 && (byte & 1) == 0) {
        link->syncAddress = byte;
        link->syncState = kSyncStateByte2;
      } else {
        sStartSync(link);
      }
      break;
    case kSyncStateByte2:
      link->syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart;
      break;
    case kSyncStateByte3:
      link->syncState = byte == link->syncAddress ? kSyncStateByte4 : kSyncStateStart;
      break;
    case kSyncStateByte4:
      if (byte == 0) {
        link->syncState = kSynced;
        linkSetStatus(link, aLinkStatusRunning);
        LINK_TRACE("synced\n");
      } else {
        link->syncState = kSyncStateStart;
      }
      break;
    default:
      LINK_TRACE("sync default\n");
      sStartSync(link);
      break;
  }
}

// Heartbeats [addr, 2, 0, v] are answered with [addr, 2, 0, v + 2] and never queued.
bool sHandleHeartbeat(aLink* link, const aPacket* p) {
  if (p->length != 2 || p->data[0] != 0) return false;
  LINK_TRACE(" sHandleHBBackChannel(%d) ==> received HB packet [data size = %d][%d,%d]\n",
             link->id, p->length, p->data[0], p->data[1]);
  uint8_t answer[2] = {0, static_cast<uint8_t>(p->data[1] + 2)};
  LINK_TRACE(" sHandleHBBackChannel(%d) %s\n", link->id,
             p->data[1] == 0 ? "sending HB UP" : "sending HB DOWN");
  aPacket* reply = aPacket_CreateWithData(p->address, 2, answer);
  if (reply) {
    aPacketFifo_Put(link->outFifo, reply);
    aPacket_Destroy(&reply);
  }
  return true;
}

// Packets assembled from one block of bytes, queued together: one lock and one wake-up for
// the taker per block instead of per packet.
struct Incoming {
  aPacket packets[kReadBlock / 2];
  const aPacket* pointers[kReadBlock / 2];
  size_t count = 0;
};

}  // namespace

struct LinkReadBuffers {
  uint8_t block[kReadBlock];
  Incoming in;
};

bool linkStillRunning(void* ctx) { return static_cast<aLink*>(ctx)->running != 0; }

namespace {

aErr sFlushIncoming(aLink* link, Incoming& in) {
  if (in.count == 0) return aErrNone;
  // A taker that is busy, or briefly off the processor, gets time to catch up before the
  // queue would overflow: the bytes wait in the transport meanwhile (a module's burst is
  // held back by the transport's own flow control). A queue nobody takes from still drops
  // its backlog.
  aPacketFifo_AwaitRoom(link->inFifo, in.count, kRoomWaitMS, linkStillRunning, link);
  aErr err = aPacketFifo_PutMany(link->inFifo, in.pointers, in.count);
  in.count = 0;
  return err;
}

// The user filter's mutex, taken at the first packet of a block and held until the block
// is done: one lock per block rather than per packet. Installing a filter waits for at most
// the rest of one block.
class FilterLock {
 public:
  explicit FilterLock(aLink* link) : link_(link) {}
  ~FilterLock() {
    if (held_) aMutex_Unlock(link_->userFilterMutex);
  }
  FilterLock(const FilterLock&) = delete;
  FilterLock& operator=(const FilterLock&) = delete;
  void hold() {
    if (!held_) held_ = aMutex_Lock(link_->userFilterMutex) == aErrNone;
  }
  // Before anything that may wait (for room in the incoming queue, for a write to be
  // logged): installing or removing a filter never waits for those.
  void release() {
    if (held_) aMutex_Unlock(link_->userFilterMutex);
    held_ = false;
  }

 private:
  aLink* link_;
  bool held_ = false;
};

// A complete packet: logged, offered to the user filter, answered when it is a heartbeat,
// and otherwise kept for the incoming queue.
void sHandlePacket(aLink* link, Incoming& in, FilterLock& filter) {
  aPacket* p = link->rxPacket;
  if (link->packetLog.load(std::memory_order_acquire)) {
    filter.release();
    linkLogReceived(link, p);
  }

  filter.hold();
  bool consumed = link->userFilter && link->userFilter(p, link->userFilterRef) == 1;

  if (!consumed && !sHandleHeartbeat(link, p)) {
    PACKET_TRACE(" sHandlePacket(%d) ADDR:%02X, LEN:%02X, [%02X %02X %02X ...]\n", link->id,
                 p->address, p->length, p->data[0], p->data[1], p->data[2]);
    if (in.count == sizeof in.packets / sizeof in.packets[0]) {
      filter.release();
      sFlushIncoming(link, in);
    }
    in.packets[in.count] = *p;
    in.pointers[in.count] = &in.packets[in.count];
    in.count++;
  }
  aPacket_Reset(p);
}

void sProcessBytes(aLink* link, const uint8_t* bytes, size_t n, Incoming& in) {
  FilterLock filter(link);
  for (size_t i = 0; i < n;) {
    if (link->status == aLinkStatusSyncing) {
      sSyncByte(link, bytes[i++]);
      continue;
    }
    aPacket* p = link->rxPacket;
    // A whole valid packet in the block is taken at once; anything else (a packet split
    // across blocks, a bad address or length) goes byte by byte.
    if (p->count == 0 && n - i >= 2) {
      const uint8_t address = bytes[i], length = bytes[i + 1];
      if (address != 0 && (address & 1) == 0 && length <= aPACKET_MAX_DATA &&
          n - i >= size_t(2) + length) {
        p->address = address;
        p->length = length;
        p->count = static_cast<uint8_t>(length + 2);
        memcpy(p->data, bytes + i + 2, length);
        i += size_t(2) + length;
        sHandlePacket(link, in, filter);
        continue;
      }
    }
    aErr err = aPacket_AddByte(p, bytes[i++]);
    if (err != aErrNone || (p->address & 1)) {
      LINK_TRACE("Out of sync\n");
      sStartSync(link);
      continue;
    }
    if (aPacket_IsComplete(p)) sHandlePacket(link, in, filter);
  }
}

// Waits on the wake-up descriptor alone, up to ms.
void sPause(aLink* link, int ms) {
  pollfd watch = {link->wakeFd, POLLIN, 0};
  poll(&watch, 1, ms);
}

// Copies the wire images of this packet and of every packet already queued behind it into
// one buffer and writes it with a single call; the first packet is logged. A transport that
// takes none of it gets the same buffer again while the link runs.
void sWritePooled(aLink* link, aPacket* first) {
  uint8_t pool[kPoolSize];
  size_t used = 0;
  size_t n = 0;
  if (aPacket_GetBytes(first, pool, sizeof pool, &n) == aErrNone) used = n;
  while (used <= kPoolFill) {
    aPacket* next = aPacketFifo_Get(link->outFifo);
    if (!next) break;
    if (aPacket_GetBytes(next, pool + used, sizeof pool - used, &n) == aErrNone) used += n;
    aPacket_Destroy(&next);
  }
  uint8_t image[aPACKET_MAX_WIRE];
  n = 0;
  aPacket_GetBytes(first, image, sizeof image, &n);
  const bool logging = linkBeginLoggedWrite(link);
  aErr err = aStream_Write(link->stream, pool, used);
  while (err == aErrBusy && link->running) err = aStream_Write(link->stream, pool, used);
  linkEndLoggedWrite(link, logging, image, n, true);
  if (err != aErrNone) LINK_TRACE("sOutPipeProcess error writing pooled: %d\n", err);
}

// Holds the link's read lock and records who holds it. On release, callers waiting for a
// packet are woken so that one of them can take the lead.
class ReadLock {
 public:
  ReadLock(aLink* link, LinkReader holder) : link_(link) {
    link->readLock.lock();
    link->reader = holder;
  }
  // For a lock already taken with try_lock.
  ReadLock(aLink* link, LinkReader holder, std::adopt_lock_t) : link_(link) {
    link->reader = holder;
  }
  ~ReadLock() {
    const int self = link_->reader == kLeadingCaller ? 1 : 0;
    link_->reader = kNoReader;
    link_->readLock.unlock();
    if (link_->awaiting > self) aPacketFifo_Wake(link_->inFifo);
  }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  aLink* link_;
};

// Reads what the stream has, waiting up to timeoutMS (and, when wakeFd >= 0, until it is
// readable), and processes it; read lock held. aErrNotReady when nothing came. A failure of
// the transport sets the status to I/O error, whoever reads.
aErr sReadAndProcess(aLink* link, int timeoutMS, int wakeFd) {
  LinkReadBuffers& b = *link->readBuffers;
  size_t n = 0;
  aErr err = aStream_ReadAvailable(link->stream, b.block, sizeof b.block, &n, timeoutMS, wakeFd);
  if (err == aErrNotReady) return err;
  if (err != aErrNone) {
    LINK_TRACE(" link %u: IO_ERROR [aStream_Read()==>%d]\n", link->id, err);
    linkSetStatus(link, aLinkStatusIOError);
    return err;
  }
  sProcessBytes(link, b.block, n, b.in);
  if (sFlushIncoming(link, b.in) != aErrNone) linkSetStatus(link, aLinkStatusPacketError);
  return aErrNone;
}

// True while callers lead on this link, or one did in the last kParkMS: the reader thread
// then stays off the stream.
bool sCallersLead(aLink* link) {
  if (!link->directWrites || link->status != aLinkStatusRunning) return false;
  if (link->awaiting > 0) return true;
  const uint64_t last = link->lastLeadMs;
  return last != 0 && aTime_GetMonotonicMS() < last + kParkMS;
}

// A follower keeps waiting on the queue while someone reads the stream for it.
bool sFollowing(void* ctx) {
  aLink* link = static_cast<aLink*>(ctx);
  return linkUsable(link) && link->reader != kNoReader;
}

// Reads and processes the stream on the caller's thread until a packet that passes the test
// is queued, the deadline passes or the link leaves "running". Read lock held (taken by the
// caller); released on return. Whatever ends the lead, the stream is handed back: an error
// or a status change leaves the reader thread to handle it exactly as when it reads itself.
aPacket* sLead(aLink* link, aPacketTestProc test, void* ref, uint64_t deadline, int64_t* seen) {
  aPacket* p = nullptr;
  {
    ReadLock lock(link, kLeadingCaller, std::adopt_lock);
    const aLink* outer = tReadingLink;
    tReadingLink = link;
    while (link->running && link->status == aLinkStatusRunning) {
      const uint64_t now = aTime_GetMonotonicMS();
      if (now >= deadline) break;
      const int slice = static_cast<int>(std::min(deadline - now, kLeadSliceMS));
      const aErr err = sReadAndProcess(link, slice, -1);
      if (err == aErrNotReady) continue;
      if (err != aErrNone) break;
      p = aPacketFifo_AwaitFirstFrom(link->inFifo, test, ref, 0, nullptr, nullptr, seen);
      if (p) break;
    }
    link->lastLeadMs = aTime_GetMonotonicMS();
    tReadingLink = outer;
  }
  // The reader thread parks only while the link runs in step; wake it for anything else.
  if (link->running && link->status != aLinkStatusRunning) linkWakeReader(link);
  return p;
}

}  // namespace

LinkReadBuffers* linkCreateReadBuffers() { return new (std::nothrow) LinkReadBuffers(); }

void linkDestroyReadBuffers(LinkReadBuffers* buffers) { delete buffers; }

bool linkMayLead(const aLink* link) { return link->directWrites && tReadingLink != link; }

aPacket* linkAwaitLeading(aLink* link, aPacketTestProc test, void* ref, uint32_t timeoutMS) {
  const uint64_t deadline = aTime_GetMonotonicMS() + timeoutMS;
  int64_t seen = aPACKETFIFO_UNSEEN;
  link->awaiting++;
  aPacket* p = nullptr;
  // Each round ends with a packet, the deadline, the link leaving "running", or the stream
  // changing hands; every wait in it is bounded by the deadline.
  for (;;) {
    p = aPacketFifo_AwaitFirstFrom(link->inFifo, test, ref, 0, nullptr, nullptr, &seen);
    if (p || !linkUsable(link)) break;
    const uint64_t now = aTime_GetMonotonicMS();
    if (now >= deadline) break;
    if (link->readLock.try_lock()) {
      p = sLead(link, test, ref, deadline, &seen);
      if (p) break;
      continue;
    }
    // The reader thread holds the stream (perhaps waiting for bytes without a time limit):
    // asked to, it lets go and parks.
    if (link->reader == kReaderThread) linkWakeReader(link);
    const uint32_t slice = static_cast<uint32_t>(std::min(deadline - now, kFollowSliceMS));
    p = aPacketFifo_AwaitFirstFrom(link->inFifo, test, ref, slice, sFollowing, link, &seen);
    if (p) break;
  }
  link->awaiting--;
  return p;
}

aErr linkWritePacket(aLink* link, const aPacket* p, bool tryOnly) {
  uint8_t image[aPACKET_MAX_WIRE];
  size_t n = 0;
  aErr err = aPacket_GetBytes(p, image, sizeof image, &n);
  if (err != aErrNone) return err;
  // With the packet log on, the reader logs a reply only after the write that caused it has
  // been logged, whichever thread wrote it; the write itself holds no lock.
  const bool logging = linkBeginLoggedWrite(link);
  err = tryOnly ? aStream_TryWrite(link->stream, image, n) : aStream_Write(link->stream, image, n);
  const bool written = !(err == aErrBusy || (tryOnly && err == aErrUnimplemented));
  linkEndLoggedWrite(link, logging, image, n, written);
  if (!written) return aErrBusy;
  if (err != aErrNone) LINK_TRACE("link %u: error writing: %d\n", link->id, err);
  return err;
}

void* linkInPipeProcess(void* arg) {
  aLink* link = static_cast<aLink*>(arg);
  tReadingLink = link;
  link->syncState = kSynced;
  linkSetStatus(link, aLinkStatusRunning);
  link->inStarted = 1;
  linkSignal(link);
  while (link->running) {
    if (sCallersLead(link) || link->syncAwaited) {
      sPause(link, kParkSliceMS);
      linkClearWake(link);
      continue;
    }
    // A running link waits for data (or a wake-up) without a time limit; a link that is
    // resynchronising or failed wakes up when the next presence requests are due.
    int timeout = -1;
    uint32_t s = link->status;
    if (s == aLinkStatusSyncing && aTime_GetMonotonicMS() - link->lastSyncMs >= kSyncRetryMS) {
      // Presence requests that are due go before the read: a USB read cannot be woken and
      // waits its whole time-out when nothing comes.
      link->lastSyncMs = aTime_GetMonotonicMS();
      sStartSync(link);
    }
    if (s == aLinkStatusSyncing || s == aLinkStatusIOError) {
      uint64_t since = aTime_GetMonotonicMS() - link->lastSyncMs;
      timeout = since >= kSyncRetryMS ? 0 : static_cast<int>(kSyncRetryMS - since);
    }
    aErr err;
    {
      ReadLock lock(link, kReaderThread);
      err = sReadAndProcess(link, timeout, link->wakeFd);
      if (err == aErrNotReady) {
        linkClearWake(link);
        s = link->status;
        if ((s == aLinkStatusSyncing || s == aLinkStatusIOError) &&
            aTime_GetMonotonicMS() - link->lastSyncMs >= kSyncRetryMS) {
          link->lastSyncMs = aTime_GetMonotonicMS();
          sStartSync(link);
        }
      }
    }
    if (err != aErrNone && err != aErrNotReady) sPause(link, kErrorPauseMS);
  }
  LINK_TRACE(" sInPipeProcess(%d) terminating\n", link->id);
  return nullptr;
}

void* linkOutPipeProcess(void* arg) {
  aLink* link = static_cast<aLink*>(arg);
  link->outStarted = 1;
  linkSignal(link);
  while (link->running) {
    // Packets are taken with the queue's claim, so a caller writing its own packet finishes
    // first and the order on the wire is the order of the puts.
    aPacket* p = aPacketFifo_AwaitClaimWhile(link->outFifo, kWriterWaitMS, linkStillRunning, link);
    if (!p) continue;
    // A peer that takes nothing within the transport's bound (busy) does not cost the packet:
    // it is written again while the link runs, still under the claim, so the order holds and
    // the queue fills behind it until puts are refused.
    if (link->pooled)
      sWritePooled(link, p);
    else
      while (linkWritePacket(link, p, false) == aErrBusy && link->running) {
      }
    aPacket_Destroy(&p);
    aPacketFifo_Release(link->outFifo);
  }
  // What is still queued (the final force-route packet among it) still goes out, within one
  // overall bound: a peer that stopped reading must not hold the stop for ever.
  const uint64_t deadline = aTime_GetMonotonicMS() + kFinalFlushMS;
  for (uint64_t now = aTime_GetMonotonicMS(); now < deadline; now = aTime_GetMonotonicMS()) {
    aPacket* p = aPacketFifo_ClaimNext(link->outFifo, static_cast<uint32_t>(deadline - now));
    if (!p) break;
    linkWritePacket(link, p, false);
    aPacket_Destroy(&p);
    aPacketFifo_Release(link->outFifo);
  }
  LINK_TRACE(" sOutPipeProcess(%d) terminating\n", link->id);
  return nullptr;
}

void linkWakeReader(aLink* link) {
  uint64_t one = 1;
  if (link->wakeFd >= 0 && write(link->wakeFd, &one, sizeof one) < 0) {
    // Already signalled (the counter is full) or closed: nothing more to do.
  }
}

void linkWakeThreads(aLink* link) {
  linkWakeReader(link);
  aPacketFifo_Wake(link->outFifo);
}

void linkClearWake(aLink* link) {
  uint64_t count = 0;
  if (link->wakeFd >= 0 && read(link->wakeFd, &count, sizeof count) < 0) {
    // Not signalled.
  }
}
