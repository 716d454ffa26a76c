#include "aLink.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "aLinkTable_internal.h"
#include "aLink_internal.h"
#include "aPacketFifo.h"
#include "aPacketFifo_internal.h"
#include "aSerialRates.h"
#include "aStreamUSB.h"
#include "aTime.h"

namespace {

constexpr int kDefaultLogSize = 65536;
constexpr int kMaxLogSize = 0x4000000;
// How long a put waits for the writer to free a slot in a full outgoing queue. The writer
// frees one with each packet the transport takes, so a put fails only when the transport
// took nothing for this long.
constexpr uint32_t kPutRoomWaitMS = 2000;
// How long a start waits for its two threads to say they run.
constexpr uint32_t kStartWaitMS = 2000;
// How long a resynchronisation on request waits for the module's answer, and then for the
// answers to its remaining presence requests.
constexpr uint32_t kSyncWaitMS = 2000;
constexpr uint32_t kSyncStraysWaitMS = 100;
// A reset's attempts at a new stream, and the pause after each failed one.
constexpr int kResetAttempts = 20;
constexpr uint32_t kResetPauseMS = 100;
// A received packet waits at most this long for a write under way to be logged first.
constexpr auto kLogOrderWait = std::chrono::seconds(5);

// Lets the log's aMutex serve a condition variable.
struct LogLock {
  aMutex* mutex;
  void lock() { aMutex_Lock(mutex); }
  void unlock() { aMutex_Unlock(mutex); }
};

}  // namespace

aLink::aLink() {
  char name[64];
  snprintf(name, sizeof name, "aLink(%p)->userFilterSema", static_cast<void*>(this));
  userFilterMutex = aMutex_Create(name);
  snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(this));
  packetLogMutex = aMutex_Create(name);
  wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  readBuffers = linkCreateReadBuffers();
}

aLink::~aLink() {
  if (userFilterMutex) aMutex_Destroy(&userFilterMutex);
  if (packetLogMutex) aMutex_Destroy(&packetLogMutex);
  if (wakeFd >= 0) close(wakeFd);
  linkDestroyReadBuffers(readBuffers);
}

// Waiters for incoming packets give up as soon as the link stops running.
bool linkUsable(void* ctx) {
  aLink* link = static_cast<aLink*>(ctx);
  return link->running && link->status == aLinkStatusRunning;
}

void linkSignal(aLink* link) {
  { std::lock_guard<std::mutex> lock(link->signalMutex); }
  link->changed.notify_all();
}

void linkSetStatus(aLink* link, uint32_t status) {
  uint32_t old = link->status.exchange(status);
  if (old == aLinkStatusRunning && status != aLinkStatusRunning) aPacketFifo_Wake(link->inFifo);
  if (old != status) linkSignal(link);
}

namespace {

// Waits up to timeoutMS until the predicate holds for the link; its last answer.
template <typename Pred>
bool sAwaitSignal(aLink* link, uint32_t timeoutMS, Pred pred) {
  std::unique_lock<std::mutex> lock(link->signalMutex);
  return link->changed.wait_for(lock, std::chrono::milliseconds(timeoutMS), pred);
}

}  // namespace

aErr linkQueueForceRoute(aLink* link, uint8_t value) {
  aPacket* p = aPacket_CreateWithData(aLinkForceRouteAddress, 1, &value);
  if (!p) return aErrMemory;
  aErr err = aPacketFifo_Put(link->outFifo, p);
  aPacket_Destroy(&p);
  return err;
}

void linkLogReceived(aLink* link, const aPacket* packet) {
  if (!link->packetLog.load(std::memory_order_acquire)) return;
  uint8_t image[aPACKET_MAX_WIRE];
  size_t n = 0;
  if (aPacket_GetBytes(packet, image, sizeof image, &n) != aErrNone) return;
  LogLock lock{link->packetLogMutex};
  std::unique_lock<LogLock> held(lock);
  link->written.wait_for(held, kLogOrderWait, [link] { return link->writesInFlight == 0; });
  linkLogImageLocked(link, 2, image, n);
}

bool linkBeginLoggedWrite(aLink* link) {
  if (!link->packetLog.load(std::memory_order_acquire)) return false;
  aMutex_Lock(link->packetLogMutex);
  link->writesInFlight++;
  aMutex_Unlock(link->packetLogMutex);
  return true;
}

void linkEndLoggedWrite(aLink* link, bool logging, const uint8_t* image, size_t n, bool written) {
  if (!logging) return;
  aMutex_Lock(link->packetLogMutex);
  if (written) linkLogImageLocked(link, 1, image, n);
  link->writesInFlight--;
  aMutex_Unlock(link->packetLogMutex);
  link->written.notify_all();
}

void linkLogImageLocked(aLink* link, uint8_t tag, const uint8_t* image, size_t n) {
  if (aPacketLog* log = link->packetLog.load()) aPacketLog_Put(log, tag, static_cast<uint8_t>(n), image);
}

void linkDestroyPacketLog(aLink* link) {
  aMutex_Lock(link->packetLogMutex);
  aPacketLog* log = link->packetLog.exchange(nullptr);
  if (log) aPacketLog_Destroy(&log);
  aMutex_Unlock(link->packetLogMutex);
}

namespace {

// One entry of the link table. Entries are shared so that a caller that looked one up
// keeps it (and its record) alive while a concurrent final destroy takes it out of the
// table.
struct LinkEntry {
  uint32_t id = 0;
  // Set by a higher layer: how to remake the stream, what to do at the last release, and
  // whether a second direct create may share the entry. Written under the table mutex.
  aLinkStreamFactory factory;
  aLinkReleaseHook onRelease;
  bool exclusive = false;
  uint32_t ident0 = 0;
  uint32_t ident1 = 0;
  uint32_t ident2 = 0;
  uint32_t type = 0;
  int16_t useCount = 0;
  aLink link;
  std::shared_ptr<LinkEntry> next;
};
using EntryPtr = std::shared_ptr<LinkEntry>;

struct LinkTable {
  // "aLink_Managed" guards head, nextID and every entry's useCount; held only briefly.
  aMutex* mutex = nullptr;
  EntryPtr head;
  uint32_t nextID = 1;
};

LinkTable& sTable() {
  static LinkTable table;
  static std::once_flag once;
  std::call_once(once, [] { table.mutex = aMutex_Create("aLink_Managed"); });
  return table;
}

class TableLock {
 public:
  TableLock() : m_(sTable().mutex) { aMutex_Lock(m_); }
  ~TableLock() { aMutex_Unlock(m_); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  aMutex* m_;
};

EntryPtr sCreate2(uint32_t ident0, uint32_t ident1, uint32_t ident2, uint32_t type,
                  aLinkStreamFactory factory = nullptr) {
  auto entry = std::make_shared<LinkEntry>();
  entry->factory = std::move(factory);
  entry->ident0 = ident0;
  entry->ident1 = ident1;
  entry->ident2 = ident2;
  entry->type = type;
  TableLock lock;
  LinkTable& t = sTable();
  entry->id = t.nextID++;
  if (t.nextID == 0) t.nextID = 1;
  entry->link.id = entry->id;
  entry->next = t.head;
  t.head = entry;
  return entry;
}

EntryPtr sLookupLocked(uint32_t id) {
  for (EntryPtr e = sTable().head; e; e = e->next)
    if (e->id == id) return e;
  return nullptr;
}

EntryPtr sLookupEntryByID(uint32_t id) {
  if (id == 0) return nullptr;
  TableLock lock;
  return sLookupLocked(id);
}

EntryPtr sExtractEntryLocked(uint32_t id) {
  LinkTable& t = sTable();
  EntryPtr prev;
  for (EntryPtr e = t.head; e; prev = e, e = e->next) {
    if (e->id != id) continue;
    if (prev)
      prev->next = e->next;
    else
      t.head = e->next;
    e->next.reset();
    unsigned remaining = 0;
    for (EntryPtr r = t.head; r; r = r->next) ++remaining;
    LINK_TRACE(" sExtractEntry(%d) -  %d remaining\n", id, remaining);
    if (remaining == 0) LINK_TRACE("NO MORE LINKS\n");
    return e;
  }
  return nullptr;
}

int sChangeUseCountLocked(LinkEntry& e, int delta) {
  // (caller holds the table mutex)
  e.useCount = static_cast<int16_t>(e.useCount + delta);
  LINK_TRACE(" sChangeUseCount(%d, %+d) ==> %d\n", e.id, delta, e.useCount);
  return e.useCount;
}

int sChangeUseCount(LinkEntry& e, int delta) {
  TableLock lock;
  return sChangeUseCountLocked(e, delta);
}

// A looked-up link: the entry is held for as long as the caller uses the record.
struct LinkRef {
  EntryPtr entry;
  aLink* link = nullptr;
  explicit LinkRef(uint32_t id) : entry(sLookupEntryByID(id)) {
    if (entry && entry->link.marker == kLinkMarker) link = &entry->link;
  }
  aLink* operator->() const { return link; }
  explicit operator bool() const { return link != nullptr; }
};

aErr sMakeStream(const LinkEntry& e, aStream** stream) {
  *stream = nullptr;
  if (e.factory) {
    LINK_TRACE(" recreate stream through its factory\n");
    return e.factory(stream);
  }
  switch (e.type) {
    case USB:
      LINK_TRACE(" recreate USB stream\n");
      return aStream_CreateUSB(e.ident0, stream);
    case TCPIP:
      LINK_TRACE(" recreate TCPIP stream\n");
      return aStream_CreateSocket(e.ident1, static_cast<uint16_t>(e.ident2), stream);
    default:
      LINK_TRACE(" recreate invalid stream type\n");
      return aErrParam;
  }
}


// Clears what a fresh record has: no filter, no packet log, no pooled mode, empty queues.
// Threads that use the record meanwhile see either the old or the new state, each under
// its own lock.
void sClearRecord(aLink* link) {
  aMutex_Lock(link->userFilterMutex);
  link->userFilter = nullptr;
  link->userFilterRef = nullptr;
  aMutex_Unlock(link->userFilterMutex);
  linkDestroyPacketLog(link);
  link->packetLogSize = 0;
  link->pooled = 0;
  aPacketFifo_DrainPackets(link->inFifo, aPacket_MatchAll, nullptr);
  aPacketFifo_DrainPackets(link->outFifo, aPacket_MatchAll, nullptr);
  if (link->rxPacket) aPacket_Reset(link->rxPacket);
  link->syncState = kSynced;
  link->syncAddress = 0;
  link->lastSyncMs = 0;
  link->syncAwaited = 0;
}

// Ends the threads a start made, leaving the link stopped. (control lock held)
void sUndoStart(aLink* link) {
  link->running = 0;
  linkWakeThreads(link);
  if (link->inThread) aThread_Destroy(&link->inThread);
  if (link->outThread) aThread_Destroy(&link->outThread);
  link->inStarted = 0;
  link->outStarted = 0;
  linkClearWake(link);
  linkSetStatus(link, aLinkStatusStopped);
}

// (control lock held)
aErr sStartLocked(aLink* link) {
  if (link->marker != kLinkMarker) return aErrParam;
  if (link->running) return aErrNone;
  // A link whose stream could not be (re)made has nothing to run on.
  if (!link->stream || !link->inFifo || !link->outFifo) {
    linkSetStatus(link, aLinkStatusNoStream);
    return aErrConnection;
  }
  linkClearWake(link);
  link->running = 1;
  linkSetStatus(link, aLinkStatusStarting);
  link->inStarted = 0;
  link->outStarted = 0;
  link->inThread = aThread_Create(linkInPipeProcess, link);
  if (!link->inThread) {
    link->running = 0;
    return aErrResource;
  }
  link->outThread = aThread_Create(linkOutPipeProcess, link);
  if (!link->outThread) {
    sUndoStart(link);
    return aErrResource;
  }
  // Each thread signals once it runs (the reader after setting the status to running).
  if (!sAwaitSignal(link, kStartWaitMS, [link] { return link->inStarted && link->outStarted; })) {
    sUndoStart(link);
    return aErrIndexRange;
  }
  return linkQueueForceRoute(link, 1);
}

// (control lock held)
aErr sStopLocked(aLink* link) {
  uint32_t s = link->status;
  if (s == aLinkStatusStopping || s == aLinkStatusStopped) return aErrNone;
  linkSetStatus(link, aLinkStatusStopping);
  aErr err = aErrNone;
  if (link->inThread && link->outThread) {
    // Queued on the record itself: a final destroy has already taken the entry out of the
    // table, and the module must still hear that the route is released.
    err = linkQueueForceRoute(link, 0);
    link->running = 0;
    linkWakeThreads(link);
    aPacketFifo_Wake(link->inFifo);
    if (aThread_Destroy(&link->inThread) != 0) err = aErrUnknown;
    if (aThread_Destroy(&link->outThread) != 0) err = aErrUnknown;
  }
  link->running = 0;
  // A caller writing its own packet, or reading the stream while it waits for one, finishes
  // before the stream may go (a leading caller's read is bounded by a short slice); later
  // callers see the link stopped, queue their packets and leave the stream alone.
  aPacketFifo_AwaitUnclaimed(link->outFifo);
  { std::lock_guard<std::mutex> reading(link->readLock); }
  link->inStarted = 0;
  link->outStarted = 0;
  linkClearWake(link);
  aPacket_Reset(link->rxPacket);
  linkSetStatus(link, aLinkStatusStopped);
  return err;
}

// Direct creates under way, one record per module: a second create for the same module
// waits for the first one's result (and then shares its link, or tries itself when it
// failed) instead of sharing a half-made entry; creates for other modules never wait.
// Nothing is opened, started or synchronised under creatingMutex.
struct Creating {
  uint32_t serial;
  uint32_t type;
};
std::mutex creatingMutex;  // guards creatingNow; taken before the table mutex, never after
std::condition_variable creatingDone;
std::vector<Creating> creatingNow;
// Bounds a wait for another create of the same module: a create's own work (connect, start,
// resynchronisation) is bounded well below this.
constexpr auto kCreateWaitBound = std::chrono::seconds(30);

bool sBeingCreated(uint32_t serial, uint32_t type) {
  for (const Creating& c : creatingNow)
    if (c.serial == serial && c.type == type) return true;
  return false;
}

// Shares the existing link of the module (use count raised): its identifier; 0 when there is
// none; kRefused when a server owns it. (creatingMutex held)
constexpr uint32_t kRefused = UINT32_MAX;
uint32_t sShareExistingLocked(uint32_t serial, uint32_t type) {
  TableLock lock;
  for (EntryPtr e = sTable().head; e; e = e->next) {
    if (e->ident0 != serial || e->type != type) continue;
    if (e->exclusive) {
      LINK_TRACE("This device is already being used as a \"SERVER\". \nYou must connect by \"CLIENT\" ");
      return kRefused;
    }
    sChangeUseCountLocked(*e, 1);
    LINK_TRACE("Using already created object:(0x%08X, running:%d, state=%d)\n", e->id,
               e->link.running.load(), e->link.status.load());
    return e->id;
  }
  return 0;
}

// Makes, starts and (USB) resynchronises a new link; 0 when the module cannot be reached.
uint32_t sCreateNew(uint32_t serial, linkType type, uint32_t ident1, uint32_t ident2,
                    const char* path, int speedIndex) {
  EntryPtr e = sCreate2(serial, ident1, ident2, type);
  uint32_t id = e->id;
  aStream* stream = nullptr;
  if (type == USB)
    aStream_CreateUSB(serial, &stream);
  else if (type == TCPIP)
    aStream_CreateSocket(ident1, static_cast<uint16_t>(ident2), &stream);
  else
    aStream_CreateSerial_Packetized(path, speedIndex, 0, 0, 0, &stream);

  aErr err = aLink_Init(id, stream) == id ? aErrNone : aErrConnection;
  e->link.directWrites = type == TCPIP;
  if (err == aErrNone && stream) {
    sChangeUseCount(*e, 1);
    // A USB link is resynchronised at once: its reader waits for that instead of reading.
    e->link.syncAwaited = type == USB;
    err = aLink_Start(id);
    if (err == aErrNone && type == USB) err = aLink_Sync(id);
  } else if (!stream) {
    err = aErrConnection;
  }
  if (err != aErrNone) {
    aLink_Destroy(&id);
    return 0;
  }
  return id;
}

// Creation steps shared by the direct link kinds: an existing entry for the same module is
// shared; otherwise a new entry gets its stream, is started and (USB) resynchronised.
uint32_t sCreateDirect(uint32_t serial, linkType type, uint32_t ident1, uint32_t ident2,
                       const char* path, int speedIndex) {
  {
    std::unique_lock<std::mutex> lock(creatingMutex);
    if (!creatingDone.wait_for(lock, kCreateWaitBound, [&] { return !sBeingCreated(serial, type); }))
      return 0;
    uint32_t shared = sShareExistingLocked(serial, type);
    if (shared == kRefused) return 0;
    if (shared) return shared;
    creatingNow.push_back({serial, type});
  }
  uint32_t id = sCreateNew(serial, type, ident1, ident2, path, speedIndex);
  {
    std::lock_guard<std::mutex> lock(creatingMutex);
    for (auto it = creatingNow.begin(); it != creatingNow.end(); ++it) {
      if (it->serial == serial && it->type == type) {
        creatingNow.erase(it);
        break;
      }
    }
  }
  creatingDone.notify_all();
  return id;
}

}  // namespace

uint32_t aLink_CreateUSB(uint32_t serialNumber) {
  return sCreateDirect(serialNumber, USB, 0, 0, nullptr, 0);
}

uint32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port) {
  return sCreateDirect(serialNumber, TCPIP, address, port, nullptr, 0);
}

uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* path, uint32_t baudRate) {
  int index = aSerialRate_Index(baudRate);
  if (index < 0 || !path) return 0;
  return sCreateDirect(serialNumber, SERIAL, 0, 0, path, index);
}

uint32_t aLink_Create(aStream* stream) {
  EntryPtr e = sCreate2(0, 0, 0, 0);
  uint32_t id = e->id;
  LINK_TRACE("aLink_Create(%08X) OLD VERSION\n", id);
  sChangeUseCount(*e, 1);
  if (aLink_Init(id, stream) != id || !stream || aLink_Start(id) != aErrNone) {
    aLink_Destroy(&id);
    return 0;
  }
  return id;
}

uint32_t aLink_Init(uint32_t id, aStream* stream) {
  EntryPtr e = sLookupEntryByID(id);
  if (!e) return 0;
  aLink* link = &e->link;
  std::lock_guard<std::mutex> control(link->control);
  if (link->running) return 0;  // a running link is reset, not re-initialised
  link->id = id;
  link->inThread = nullptr;
  link->outThread = nullptr;
  link->stream = stream;
  if (!link->inFifo) link->inFifo = aPacketFifo_Create();
  // The outgoing queue tells a sender that outruns the transport no rather than dropping
  // what it queued before.
  if (!link->outFifo && (link->outFifo = aPacketFifo_Create()) != 0)
    aPacketFifo_RefuseWhenFull(link->outFifo);
  if (!link->rxPacket) link->rxPacket = aPacket_Create();
  link->inStarted = 0;
  link->outStarted = 0;
  sClearRecord(link);
  link->status = stream ? aLinkStatusStopped : aLinkStatusNoStream;
  link->marker = kLinkMarker;
  if (!link->inFifo || !link->outFifo || !link->rxPacket || !link->userFilterMutex ||
      !link->packetLogMutex || link->wakeFd < 0 || !link->readBuffers)
    return 0;
  return id;
}

aErr aLink_Start(uint32_t id) {
  LinkRef link(id);
  if (!link) return aErrParam;
  std::lock_guard<std::mutex> control(link->control);
  return sStartLocked(link.link);
}

aErr aLink_Stop(aLink* link) {
  if (!link || link->marker != kLinkMarker) return aErrParam;
  std::lock_guard<std::mutex> control(link->control);
  return sStopLocked(link);
}

aErr aLink_Destroy(uint32_t* id) {
  if (!id) return aErrParam;
  EntryPtr e;
  int remaining = 0;
  {
    // The last release unlinks the entry in the same critical section, so a concurrent
    // create can never share an entry that is being torn down.
    TableLock lock;
    e = sLookupLocked(*id);
    if (!e) {
      *id = 0;
      return aErrParam;
    }
    remaining = sChangeUseCountLocked(*e, -1);
    if (remaining <= 0) sExtractEntryLocked(*id);
  }
  *id = 0;
  if (remaining > 0) {
    LINK_TRACE("aLink_Destroy use_count: %d\n", remaining);
    return aErrNone;
  }
  aLink* link = &e->link;
  bool live = false;
  {
    std::lock_guard<std::mutex> control(link->control);
    live = link->marker == kLinkMarker;
    if (live) {
      aMutex_Lock(link->userFilterMutex);
      link->userFilter = nullptr;
      link->userFilterRef = nullptr;
      aMutex_Unlock(link->userFilterMutex);
      sStopLocked(link);
      // From here on a start or reset by a caller still holding the entry finds a dead
      // record and leaves it alone.
      link->marker = 0;
    }
  }
  // What a higher layer attached to this entry (a server, a use of another link) goes
  // with it, outside the engine's locks: a server's threads are joined here. The entry is
  // out of the table, so only this release runs the hook.
  aLinkReleaseHook onRelease;
  {
    TableLock lock;
    onRelease = std::move(e->onRelease);
    e->onRelease = nullptr;
  }
  if (onRelease) onRelease();
  if (live) {
    // Callers still holding the entry find a dead record: no queues, no log, no stream.
    // The mutexes stay until the last holder lets go of the entry.
    std::lock_guard<std::mutex> control(link->control);
    uint64_t in = link->inFifo.exchange(0), out = link->outFifo.exchange(0);
    if (in) aPacketFifo_Destroy(&in);
    if (out) aPacketFifo_Destroy(&out);
    if (link->rxPacket) aPacket_Destroy(&link->rxPacket);
    linkDestroyPacketLog(link);
    if (link->stream) aStream_Destroy(&link->stream);
  }
  // The link is released whatever state a failed reset left it in.
  return aErrNone;
}

aErr aLink_ResetLink(uint32_t id) {
  LinkRef ref(id);
  if (!ref) return aErrParam;
  aLink* link = ref.link;
  {
    std::lock_guard<std::mutex> control(link->control);
    if (link->marker != kLinkMarker) return aErrParam;
    sStopLocked(link);
    if (link->stream) aStream_Destroy(&link->stream);
  }
  // The new stream is made without the control lock: a destroy meanwhile goes ahead (and
  // ends the attempts), and a start meanwhile finds no stream.
  aStream* stream = nullptr;
  aErr err = aErrParam;
  for (int attempt = 0; attempt < kResetAttempts && link->marker == kLinkMarker; ++attempt) {
    err = sMakeStream(*ref.entry, &stream);
    if (err == aErrNone && stream) break;
    aTime_MSSleep(kResetPauseMS);
  }
  std::lock_guard<std::mutex> control(link->control);
  if (link->marker != kLinkMarker) {
    if (stream) aStream_Destroy(&stream);
    return aErrParam;
  }
  // The queues are kept (emptied), so callers using them meanwhile never see them vanish;
  // the filter, the packet log and pooled mode are cleared as on a fresh link.
  sClearRecord(link);
  if (stream && link->stream) {
    aStream_Destroy(&stream);  // a reset at the same time was first: its stream stays
  } else if (stream) {
    link->stream = stream;
    linkSetStatus(link, aLinkStatusStopped);
  } else {
    LINK_TRACE(" ERROR - could not recreate stream: %d\n", err);
  }
  return sStartLocked(link);
}

aErr aLink_Reset(uint32_t id) { return aLink_ResetLink(id); }

static bool sIsPresenceRequest(const aPacket* p, void*) {
  return p->address == aLinkPresenceAddress && p->length == 0;
}

static bool sIsEmptyFrom(const aPacket* p, void* address) {
  return p->length == 0 && p->address == *static_cast<uint8_t*>(address);
}

aErr aLink_Sync(uint32_t id) {
  LinkRef ref(id);
  if (!ref) return aErrParam;
  aLink* link = ref.link;
  link->syncRequests = 0;
  linkSetStatus(link, aLinkStatusSyncing);
  link->syncAwaited = 0;
  linkWakeThreads(link);  // the reader sends the sync request when it wakes
  const bool synced = sAwaitSignal(link, kSyncWaitMS, [link] {
    return link->status == aLinkStatusRunning || link->marker != kLinkMarker;
  }) && link->marker == kLinkMarker;
  // Requests still queued are not sent. The module answers each one that went out; two
  // answers made the exchange, the others arrive shortly after it and are discarded with
  // everything else received meanwhile.
  const uint32_t unsent = aPacketFifo_DrainPackets(link->outFifo, sIsPresenceRequest, nullptr);
  aPacketFifo_DrainPackets(link->outFifo, aPacket_MatchAll, nullptr);
  const uint32_t queued = link->syncRequests;
  uint32_t strays = queued > unsent + 2 ? queued - unsent - 2 : 0;
  uint8_t address = synced ? link->syncAddress : 0;
  const uint64_t deadline = aTime_GetMonotonicMS() + kSyncStraysWaitMS;
  for (uint64_t now = aTime_GetMonotonicMS(); synced && strays > 0 && now < deadline;
       now = aTime_GetMonotonicMS()) {
    aPacket* p = aPacketFifo_AwaitFirst(link->inFifo, sIsEmptyFrom, &address,
                                        static_cast<uint32_t>(deadline - now));
    if (!p) break;
    aPacket_Destroy(&p);
    --strays;
  }
  aPacketFifo_DrainPackets(link->inFifo, aPacket_MatchAll, nullptr);
  return synced ? aErr(aErrNone) : aErr(aErrNotReady);
}

bool aLink_AwaitStatus(uint32_t id, uint32_t status, uint32_t timeoutMS) {
  LinkRef ref(id);
  if (!ref) return false;
  aLink* link = ref.link;
  return sAwaitSignal(link, timeoutMS, [link, status] {
    return link->status == status || link->marker != kLinkMarker;
  }) && link->marker == kLinkMarker;
}

aErr aLink_ForceRoute(uint32_t id, uint8_t value) {
  EntryPtr e = sLookupEntryByID(id);
  if (!e) return aErrNotFound;
  if (e->link.marker != kLinkMarker) return aErrParam;
  return linkQueueForceRoute(&e->link, value);
}

uint32_t aLink_GetStatus(uint32_t id) {
  LinkRef link(id);
  return link ? link->status.load() : aLinkStatusNoStream;
}

uint64_t aLink_GetDroppedPackets(uint32_t id) {
  LinkRef link(id);
  return link ? aPacketFifo_DroppedCount(link->inFifo) : 0;
}

aErr aLink_PutPacket(uint32_t id, const aPacket* packet) {
  LinkRef ref(id);
  if (!ref) return aErrParam;
  aLink* link = ref.link;
  // Pooled links batch what piles up in the queue, so their packets always go through it.
  const bool direct = link->directWrites && !link->pooled;
  bool claimed = false;
  aErr err = aPacketFifo_PutOrClaim(link->outFifo, packet, direct ? &claimed : nullptr,
                                    kPutRoomWaitMS, linkStillRunning, link);
  if (!claimed) return err;
  // Nothing is queued or being written: this thread writes the packet now, saving the hop
  // to the writer thread, when the transport takes it without waiting. Anything else (a
  // stopped link, a full or broken connection) is queued for the writer. Checked under the
  // claim: a stop waits for the claim's release before the stream goes. The claim is given
  // back before queueing, since a put that waits for room waits for the writer.
  err = link->running ? linkWritePacket(link, packet, true) : aErr(aErrBusy);
  aPacketFifo_Release(link->outFifo);
  if (err == aErrBusy)
    err = aPacketFifo_PutOrClaim(link->outFifo, packet, nullptr, kPutRoomWaitMS, linkStillRunning, link);
  return err;
}

aPacket* aLink_GetPacket(uint32_t id) {
  LinkRef link(id);
  return link ? aPacketFifo_Get(link->inFifo) : nullptr;
}

aPacket* aLink_AwaitPacket(uint32_t id, uint32_t timeoutMS) {
  LinkRef link(id);
  if (!link) return nullptr;
  if (linkMayLead(link.link)) return linkAwaitLeading(link.link, aPacket_MatchAll, nullptr, timeoutMS);
  return aPacketFifo_AwaitWhile(link->inFifo, timeoutMS, linkUsable, link.link);
}

aPacket* aLink_GetFirst(uint32_t id, aPacketTestProc test, void* ref) {
  LinkRef link(id);
  return link ? aPacketFifo_GetFirst(link->inFifo, test, ref) : nullptr;
}

aPacket* aLink_AwaitFirst(uint32_t id, aPacketTestProc test, void* ref, uint32_t timeoutMS) {
  LinkRef link(id);
  if (!link || !linkUsable(link.link) || !test) return nullptr;
  if (linkMayLead(link.link)) return linkAwaitLeading(link.link, test, ref, timeoutMS);
  return aPacketFifo_AwaitFirstWhile(link->inFifo, test, ref, timeoutMS, linkUsable, link.link);
}

uint32_t aLink_DrainPackets(uint32_t id, aPacketTestProc test, void* ref) {
  LinkRef link(id);
  return link ? aPacketFifo_DrainPackets(link->inFifo, test, ref) : 0;
}

aErr aLink_InstallUserPacketFilter(uint32_t id, aPacketTestProc filter, void* ref) {
  LinkRef link(id);
  if (!link) return aErrParam;
  aMutex_Lock(link->userFilterMutex);
  link->userFilter = filter;
  link->userFilterRef = ref;
  aMutex_Unlock(link->userFilterMutex);
  return aErrNone;
}

aErr aLink_EnablePooledPackets(uint32_t id, bool on) {
  LinkRef link(id);
  if (!link) return aErrParam;
  link->pooled = on ? 1 : 0;
  return aErrNone;
}

aErr aLink_PacketDebug_SetLogSize(uint32_t id, int size) {
  LinkRef link(id);
  if (!link || size > kMaxLogSize) return aErrParam;
  aMutex_Lock(link->packetLogMutex);
  aErr err = link->packetLog ? aErrBusy : aErrNone;
  if (err == aErrNone) link->packetLogSize = size < 0 ? 0 : size;
  aMutex_Unlock(link->packetLogMutex);
  return err;
}

aErr aLink_PacketDebug_Enable(uint32_t id) {
  LinkRef link(id);
  if (!link) return aErrParam;
  // The log mutex exists as long as the record, so creating the log is one locked step.
  aMutex_Lock(link->packetLogMutex);
  aErr err = aErrNone;
  aPacketLog* log = link->packetLog;
  if (!log) {
    int size = link->packetLogSize;
    log = aPacketLog_Create(size ? size : kDefaultLogSize);
    if (log)
      link->packetLog.store(log, std::memory_order_release);
    else
      err = aErrResource;
  }
  if (log) aPacketLog_SetEnabled(log, true);
  aMutex_Unlock(link->packetLogMutex);
  return err;
}

aErr aLink_PacketDebug_Disable(uint32_t id) {
  LinkRef link(id);
  if (!link) return aErrParam;
  aMutex_Lock(link->packetLogMutex);
  aPacketLog* log = link->packetLog;
  if (log) aPacketLog_SetEnabled(log, false);
  aMutex_Unlock(link->packetLogMutex);
  return log ? aErr(aErrNone) : aErr(aErrNotReady);
}

aErr aLink_PacketDebug_Read(uint32_t id, uint8_t* tag, uint32_t* size, uint8_t* buffer) {
  LinkRef link(id);
  if (!link) return aErrParam;
  aMutex_Lock(link->packetLogMutex);
  aPacketLog* log = link->packetLog;
  aErr err = log ? aPacketLog_Get(log, tag, size, buffer) : aErr(aErrNotReady);
  aMutex_Unlock(link->packetLogMutex);
  return err;
}

aErr aLink_PacketDebug_Write(uint32_t id, uint8_t tag, uint8_t length, const uint8_t* bytes) {
  LinkRef link(id);
  if (!link) return aErrParam;
  aMutex_Lock(link->packetLogMutex);
  aPacketLog* log = link->packetLog;
  aErr err = log ? aPacketLog_Put(log, tag, length, bytes) : aErr(aErrNotReady);
  aMutex_Unlock(link->packetLogMutex);
  return err;
}

unsigned int aLink_TableSize() {
  TableLock lock;
  unsigned n = 0;
  for (EntryPtr e = sTable().head; e; e = e->next) ++n;
  return n;
}

// ---------------------------------------------------------------------------------------
// Link-table access for link sharing

bool aLink_GetEntryInfo(uint32_t id, aLinkEntryInfo* info) {
  EntryPtr e = sLookupEntryByID(id);
  if (!e || !info) return false;
  info->ident0 = e->ident0;
  info->ident1 = e->ident1;
  info->ident2 = e->ident2;
  info->type = e->type;
  return true;
}

uint32_t aLink_CreateEntry(uint32_t ident0, uint32_t ident1, uint32_t ident2, linkType type,
                           aLinkStreamFactory factory) {
  return sCreate2(ident0, ident1, ident2, type, std::move(factory))->id;
}

int aLink_ChangeUseCount(uint32_t id, int delta) {
  TableLock lock;
  EntryPtr e = sLookupLocked(id);
  return e ? sChangeUseCountLocked(*e, delta) : -1;
}

aErr aLink_SetReleaseHook(uint32_t id, aLinkReleaseHook hook, bool exclusive) {
  TableLock lock;
  EntryPtr e = sLookupLocked(id);
  if (!e) return aErrParam;
  e->onRelease = std::move(hook);
  e->exclusive = exclusive;
  return aErrNone;
}

aErr aLink_EnableDirectWrites(uint32_t id) {
  LinkRef link(id);
  if (!link) return aErrParam;
  link->directWrites = 1;
  return aErrNone;
}

uint32_t aLink_GetOutgoingLength(uint32_t id) {
  LinkRef link(id);
  return link ? aPacketFifo_GetLength(link->outFifo) : 0;
}
