#include "aPacketFifo.h"

#include "aPacketFifo_internal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>

// The queue's record (opaque to callers, who know a queue by its identifier).

struct aPacketDeleter {
  void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};

// One queued packet and its sequence id.
class SerialPacket {
 public:
  SerialPacket(std::unique_ptr<aPacket, aPacketDeleter> packet, int64_t id)
      : packet_(std::move(packet)), id_(id) {}
  SerialPacket(SerialPacket&&) = default;
  SerialPacket& operator=(SerialPacket&&) = default;
  SerialPacket(const SerialPacket&) = delete;
  SerialPacket& operator=(const SerialPacket&) = delete;

  const std::unique_ptr<aPacket, aPacketDeleter>& getPacket() const { return packet_; }
  int64_t getId() const { return id_; }
  // Hands the packet over to the caller, leaving this slot empty.
  aPacket* releasePacket() { return packet_.release(); }

 private:
  std::unique_ptr<aPacket, aPacketDeleter> packet_;
  int64_t id_;
};

// One packet queue. Ids strictly increase from front to back and always lie in
// [windowStart, nextId); the two *AndSyncWindow methods are the only ways packets leave.
class packetFifo {
 public:
  std::deque<SerialPacket> packets;  // oldest first; guarded by mutex
  std::condition_variable ready;     // a packet was queued, or the queue closed
  std::mutex mutex;                  // guards every member; taken after the registry mutex
  std::atomic<bool> isOpen{true};
  std::atomic<int64_t> windowStart{0};  // id of the front packet; nextId when empty
  std::atomic<int64_t> nextId{0};       // id of the next queued packet
  std::atomic<uint64_t> dropped{0};     // packets lost to overflow since creation
  bool refuseWhenFull = false;          // puts that do not fit fail instead of overflowing
  // Producers that wait for a taker to make room; guarded by mutex. A reader holding back a
  // block (aPacketFifo_AwaitRoom) is woken once the queue is half empty, a put waiting for
  // one slot (aPacketFifo_PutOrClaim) at every take.
  std::condition_variable room;
  int roomWaiters = 0;
  int slotWaiters = 0;
  int takers = 0;         // threads waiting in aPacketFifo_Await / _AwaitFirst
  bool claimed = false;   // a thread holds the writer's claim (aPacketFifo_PutOrClaim)
  int claimWaiters = 0;   // threads waiting for the claim's release with nothing else to wake them
  uint64_t takes = 0;      // packets taken so far
  uint64_t takesSeen = 0;  // takes when aPacketFifo_AwaitRoom last found the queue full

  // Both are called with mutex held.
  void clearAndSyncWindow();
  void eraseAndSyncWindow(std::deque<SerialPacket>::iterator position);
  void eraseAndSyncWindow(std::deque<SerialPacket>::iterator first,
                          std::deque<SerialPacket>::iterator last);

 private:
  void syncWindow();
};

namespace {

// The registry of live queues. gpPacketFifoDictionaryMutex guards the map and the id
// counter; it is held only for a lookup (shared), insertion or removal (exclusive), never
// while a queue's own mutex is taken or while waiting. Lookups share it, so a putting and
// a waiting thread do not queue up behind each other here.
std::shared_mutex gpPacketFifoDictionaryMutex;
std::map<uint64_t, std::shared_ptr<packetFifo>> gpPacketFifoDictionary;
uint64_t gpSequentialId = 1;

std::shared_ptr<packetFifo> sLookupRegistry(uint64_t fifoId) {
  std::shared_lock<std::shared_mutex> lock(gpPacketFifoDictionaryMutex);
  auto it = gpPacketFifoDictionary.find(fifoId);
  if (it == gpPacketFifoDictionary.end()) {
    return nullptr;
  }
  return it->second;
}

// Each thread remembers the last few queues it used, so the steady traffic of a link (one
// thread putting, one waiting) does not contend on the registry. Identifiers are never
// reused, and a queue is closed (isOpen false, under its mutex) before its last reference
// goes, so a cached entry whose queue is closed behaves like an unknown identifier: every
// operation checks isOpen again under the queue's mutex.
struct CachedFifo {
  uint64_t id = 0;
  std::shared_ptr<packetFifo> fifo;
  int pins = 0;  // operations of this thread using the entry; a pinned entry is not evicted
};
const unsigned kCacheSize = 4;
thread_local CachedFifo tCache[kCacheSize];
thread_local unsigned tCacheNext = 0;

// A reference to a queue that keeps it alive for the caller's whole operation, even if
// another thread destroys it meanwhile.
class FifoRef {
 public:
  explicit FifoRef(uint64_t fifoId) {
    if (fifoId == 0) {
      return;
    }
    for (CachedFifo& entry : tCache) {
      if (entry.id == fifoId) {
        if (!entry.fifo->isOpen.load(std::memory_order_relaxed)) {
          if (entry.pins == 0) entry = CachedFifo();
          return;
        }
        Pin(&entry);
        return;
      }
    }
    std::shared_ptr<packetFifo> fifo = sLookupRegistry(fifoId);
    if (!fifo) {
      return;
    }
    for (unsigned tries = 0; tries < kCacheSize; tries++) {
      CachedFifo& slot = tCache[tCacheNext++ % kCacheSize];
      if (slot.pins == 0) {
        slot.id = fifoId;
        slot.fifo = std::move(fifo);
        Pin(&slot);
        return;
      }
    }
    owned_ = std::move(fifo);  // every slot is in use further up this thread's stack
    fifo_ = owned_.get();
  }
  ~FifoRef() {
    if (entry_ != nullptr) entry_->pins--;
  }
  FifoRef(const FifoRef&) = delete;
  FifoRef& operator=(const FifoRef&) = delete;

  explicit operator bool() const { return fifo_ != nullptr; }
  packetFifo* operator->() const { return fifo_; }
  packetFifo& operator*() const { return *fifo_; }

 private:
  void Pin(CachedFifo* entry) {
    entry_ = entry;
    entry_->pins++;
    fifo_ = entry_->fifo.get();
  }
  CachedFifo* entry_ = nullptr;
  std::shared_ptr<packetFifo> owned_;
  packetFifo* fifo_ = nullptr;
};

std::chrono::steady_clock::time_point sDeadline(uint32_t timeoutMs) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

// Takes the packet at the given position out of the queue and erases its slot. The queue's
// own copy is handed over whole: it was made by aPacket_Copy when the packet was queued, so
// the caller owns a separate packet without a second copy. Called with the mutex held.
aPacket* _stealPacketFromFifo(packetFifo& fifo, std::deque<SerialPacket>::iterator position) {
  aPacket* packet = position->releasePacket();
  fifo.eraseAndSyncWindow(position);
  fifo.takes++;
  if (fifo.slotWaiters > 0 ||
      (fifo.roomWaiters > 0 && fifo.packets.size() <= aPACKETFIFO_MAX_PACKETS / 2)) {
    fifo.room.notify_all();
  }
  return packet;
}

// Waits until count more packets fit under the cap, the queue closes, keepWaiting(ctx) turns
// false or the deadline passes; true when they fit in an open queue. Called with the lock
// held; waiters counts the caller among the producers a take wakes.
bool sAwaitRoomLocked(packetFifo& fifo, std::unique_lock<std::mutex>& lock, size_t count,
                      std::chrono::steady_clock::time_point deadline, int& waiters,
                      aPacketFifoKeepWaiting keepWaiting, void* ctx) {
  auto fits = [&] { return fifo.packets.size() + count <= aPACKETFIFO_MAX_PACKETS; };
  if (!fits()) {
    waiters++;
    fifo.room.wait_until(lock, deadline, [&] {
      return fits() || !fifo.isOpen || (keepWaiting && !keepWaiting(ctx));
    });
    waiters--;
  }
  return fits() && fifo.isOpen;
}

}  // namespace

// The window members are written only with the mutex held, which orders them; they are
// atomic so that a reader without the lock sees a whole value.
void packetFifo::syncWindow() {
  windowStart.store(packets.empty() ? nextId.load(std::memory_order_relaxed) : packets.front().getId(),
                    std::memory_order_relaxed);
}

void packetFifo::clearAndSyncWindow() {
  packets.clear();
  syncWindow();
}

void packetFifo::eraseAndSyncWindow(std::deque<SerialPacket>::iterator position) {
  if (position == packets.begin()) {
    packets.pop_front();  // the common case, and cheaper than a general erase
  } else {
    packets.erase(position);
  }
  syncWindow();
}

void packetFifo::eraseAndSyncWindow(std::deque<SerialPacket>::iterator first,
                                    std::deque<SerialPacket>::iterator last) {
  packets.erase(first, last);
  syncWindow();
}

uint64_t aPacketFifo_Create(void) {
  try {
    auto fifo = std::make_shared<packetFifo>();
    std::unique_lock<std::shared_mutex> lock(gpPacketFifoDictionaryMutex);
    uint64_t id = gpSequentialId++;
    if (id == 0) {
      id = gpSequentialId++;
    }
    gpPacketFifoDictionary.emplace(id, std::move(fifo));
    return id;
  } catch (...) {
    return 0;
  }
}

aErr aPacketFifo_Destroy(uint64_t* fifoId) {
  if (fifoId == nullptr) {
    return aErrParam;
  }
  try {
    std::shared_ptr<packetFifo> fifo;
    {
      std::unique_lock<std::shared_mutex> lock(gpPacketFifoDictionaryMutex);
      auto it = gpPacketFifoDictionary.find(*fifoId);
      if (it == gpPacketFifoDictionary.end()) {
        return aErrNotFound;
      }
      fifo = std::move(it->second);
      gpPacketFifoDictionary.erase(it);
    }
    *fifoId = 0;
    {
      std::lock_guard<std::mutex> lock(fifo->mutex);
      fifo->clearAndSyncWindow();
      fifo->isOpen = false;
    }
    fifo->ready.notify_all();
    fifo->room.notify_all();
    return aErrNone;
  } catch (...) {
    return aErrUnknown;
  }
}

uint32_t aPacketFifo_GetLength(uint64_t fifoId) {
  FifoRef fifo(fifoId);
  if (!fifo) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(fifo->mutex);
  return static_cast<uint32_t>(fifo->packets.size());
}

namespace {

// Appends one packet the queue now owns; called with the mutex held. A backlog nobody reads
// is dropped whole rather than trimmed.
void sAppendLocked(packetFifo& fifo, std::unique_ptr<aPacket, aPacketDeleter> packet) {
  int64_t id = fifo.nextId.load(std::memory_order_relaxed);
  fifo.nextId.store(id + 1, std::memory_order_relaxed);
  fifo.packets.emplace_back(std::move(packet), id);
  fifo.windowStart.store(fifo.packets.front().getId(), std::memory_order_relaxed);
  if (fifo.packets.size() > aPACKETFIFO_MAX_PACKETS) {
    fifo.dropped.fetch_add(fifo.packets.size(), std::memory_order_relaxed);
    fifo.clearAndSyncWindow();
  }
}

// Queues a copy of the packet. A queue that refuses when full first waits for a slot until
// the deadline (or until keepWaiting(ctx) is false) and refuses the packet when none came.
aErr sPutCopy(packetFifo& fifo, const aPacket* packet,
              std::chrono::steady_clock::time_point deadline, aPacketFifoKeepWaiting keepWaiting,
              void* ctx) {
  std::unique_ptr<aPacket, aPacketDeleter> copy(aPacket_Copy(packet));
  if (!copy) {
    return aErrParam;
  }
  bool wake;
  {
    std::unique_lock<std::mutex> lock(fifo.mutex);
    if (!fifo.isOpen) {
      return aErrParam;
    }
    if (fifo.refuseWhenFull &&
        !sAwaitRoomLocked(fifo, lock, 1, deadline, fifo.slotWaiters, keepWaiting, ctx)) {
      return fifo.isOpen ? aErrOverrun : aErrParam;
    }
    sAppendLocked(fifo, std::move(copy));
    // After an overflow nobody needs waking; while the queue is claimed the release wakes.
    wake = !fifo.packets.empty() && !fifo.claimed;
  }
  if (wake) {
    fifo.ready.notify_all();
  }
  return aErrNone;
}

}  // namespace

aErr aPacketFifo_Put(uint64_t fifoId, const aPacket* packet) {
  try {
    FifoRef fifo(fifoId);
    if (!fifo) {
      return aErrParam;
    }
    return sPutCopy(*fifo, packet, std::chrono::steady_clock::now(), nullptr, nullptr);
  } catch (const std::bad_alloc&) {
    return aErrResource;
  } catch (...) {
    return aErrUnknown;
  }
}

aErr aPacketFifo_RefuseWhenFull(uint64_t fifoId) {
  FifoRef fifo(fifoId);
  if (!fifo) {
    return aErrParam;
  }
  std::lock_guard<std::mutex> lock(fifo->mutex);
  fifo->refuseWhenFull = true;
  return aErrNone;
}

aErr aPacketFifo_PutMany(uint64_t fifoId, const aPacket* const* packets, size_t count) {
  try {
    FifoRef fifo(fifoId);
    if (!fifo || (packets == nullptr && count > 0)) {
      return aErrParam;
    }
    // The copies are made before the lock is taken, so a taker waits only for the appends.
    const size_t kBatch = 64;
    std::unique_ptr<aPacket, aPacketDeleter> copies[kBatch];
    aErr result = aErrNone;
    for (size_t done = 0; done < count;) {
      size_t n = 0;
      for (; done < count && n < kBatch; done++) {
        copies[n].reset(aPacket_Copy(packets[done]));
        if (copies[n]) {
          n++;
        } else {
          result = aErrParam;
        }
      }
      if (n == 0) {
        continue;
      }
      bool wake;
      {
        std::lock_guard<std::mutex> lock(fifo->mutex);
        if (!fifo->isOpen) {
          return aErrParam;
        }
        for (size_t i = 0; i < n; i++) {
          if (fifo->refuseWhenFull && fifo->packets.size() >= aPACKETFIFO_MAX_PACKETS) {
            result = aErrOverrun;
            done = count;
            break;
          }
          sAppendLocked(*fifo, std::move(copies[i]));
        }
        // After an overflow the queue is empty and nobody needs waking; while the queue is
        // claimed the release wakes.
        wake = !fifo->packets.empty() && !fifo->claimed;
      }
      if (wake) {
        fifo->ready.notify_all();
      }
    }
    return result;
  } catch (const std::bad_alloc&) {
    return aErrResource;
  } catch (...) {
    return aErrUnknown;
  }
}

uint64_t aPacketFifo_DroppedCount(uint64_t fifoId) {
  FifoRef fifo(fifoId);
  return fifo ? fifo->dropped.load(std::memory_order_relaxed) : 0;
}

void aPacketFifo_Wake(uint64_t fifoId) {
  FifoRef fifo(fifoId);
  if (!fifo) {
    return;
  }
  // Taking the mutex orders the waker's change before any waiter's next check: a waiter is
  // either before its check (and sees the change) or already waiting (and is woken).
  { std::lock_guard<std::mutex> lock(fifo->mutex); }
  fifo->ready.notify_all();
  fifo->room.notify_all();
}

bool aPacketFifo_AwaitRoom(uint64_t fifoId, size_t count, uint32_t timeoutMs,
                           aPacketFifoKeepWaiting keepWaiting, void* ctx) {
  try {
    FifoRef fifo(fifoId);
    if (!fifo) {
      return false;
    }
    const auto deadline = sDeadline(timeoutMs);
    std::unique_lock<std::mutex> lock(fifo->mutex);
    if (fifo->packets.size() + count <= aPACKETFIFO_MAX_PACKETS) {
      return true;
    }
    // Someone takes from the queue when a taker waits now or took packets since the last
    // time the queue was this full; otherwise the overflow drops the backlog as usual.
    const bool taking = fifo->takers > 0 || fifo->takes != fifo->takesSeen;
    fifo->takesSeen = fifo->takes;
    if (!taking) {
      return false;
    }
    return sAwaitRoomLocked(*fifo, lock, count, deadline, fifo->roomWaiters, keepWaiting, ctx);
  } catch (...) {
    return false;
  }
}

namespace {

enum class TakeMode {
  plain,             // wait for a packet
  claim,             // wait for a packet while the queue is unclaimed; take the claim too
  claimUnlessEmpty,  // as claim, but return at once when the unclaimed queue is empty
};

// Waits up to timeoutMs (or until keepWaiting(ctx) is false) and takes the oldest packet.
aPacket* sAwaitOldest(uint64_t fifoId, uint32_t timeoutMs, TakeMode mode,
                      aPacketFifoKeepWaiting keepWaiting, void* ctx) {
  try {
    auto deadline = sDeadline(timeoutMs);
    FifoRef fifo(fifoId);
    if (!fifo) {
      return nullptr;
    }
    const bool claiming = mode != TakeMode::plain;
    std::unique_lock<std::mutex> lock(fifo->mutex);
    // A claimer that does not wait for packets is woken only by the claim's release.
    int& waiters = mode == TakeMode::claimUnlessEmpty ? fifo->claimWaiters : fifo->takers;
    waiters++;
    fifo->ready.wait_until(lock, deadline, [&] {
      if (!fifo->isOpen || (keepWaiting && !keepWaiting(ctx))) return true;
      if (claiming && fifo->claimed) return false;
      return mode == TakeMode::claimUnlessEmpty || !fifo->packets.empty();
    });
    waiters--;
    if (fifo->packets.empty() || (claiming && fifo->claimed)) {
      return nullptr;
    }
    if (claiming) fifo->claimed = true;
    return _stealPacketFromFifo(*fifo, fifo->packets.begin());
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

aPacket* aPacketFifo_Get(uint64_t fifoId) {
  try {
    FifoRef fifo(fifoId);
    if (!fifo) {
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(fifo->mutex);
    if (fifo->packets.empty()) {
      return nullptr;
    }
    return _stealPacketFromFifo(*fifo, fifo->packets.begin());
  } catch (...) {
    return nullptr;
  }
}

aPacket* aPacketFifo_Await(uint64_t fifoId, uint32_t timeoutMs) {
  return aPacketFifo_AwaitWhile(fifoId, timeoutMs, nullptr, nullptr);
}

aPacket* aPacketFifo_AwaitWhile(uint64_t fifoId, uint32_t timeoutMs,
                                aPacketFifoKeepWaiting keepWaiting, void* ctx) {
  return sAwaitOldest(fifoId, timeoutMs, TakeMode::plain, keepWaiting, ctx);
}

aPacket* aPacketFifo_GetFirst(uint64_t fifoId, aPacketTestProc test, void* ref) {
  if (test == nullptr) {
    return nullptr;
  }
  try {
    FifoRef fifo(fifoId);
    if (!fifo) {
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(fifo->mutex);
    for (auto it = fifo->packets.begin(); it != fifo->packets.end(); ++it) {
      if (test(it->getPacket().get(), ref)) {
        return _stealPacketFromFifo(*fifo, it);
      }
    }
    return nullptr;
  } catch (...) {
    return nullptr;
  }
}

aPacket* aPacketFifo_AwaitFirst(uint64_t fifoId, aPacketTestProc test, void* ref,
                                uint32_t timeoutMs) {
  return aPacketFifo_AwaitFirstWhile(fifoId, test, ref, timeoutMs, nullptr, nullptr);
}

aPacket* aPacketFifo_AwaitFirstWhile(uint64_t fifoId, aPacketTestProc test, void* ref,
                                     uint32_t timeoutMs, aPacketFifoKeepWaiting keepWaiting,
                                     void* ctx) {
  int64_t seen = aPACKETFIFO_UNSEEN;
  return aPacketFifo_AwaitFirstFrom(fifoId, test, ref, timeoutMs, keepWaiting, ctx, &seen);
}

aPacket* aPacketFifo_AwaitFirstFrom(uint64_t fifoId, aPacketTestProc test, void* ref,
                                    uint32_t timeoutMs, aPacketFifoKeepWaiting keepWaiting,
                                    void* ctx, int64_t* seen) {
  if (test == nullptr || seen == nullptr) {
    return nullptr;
  }
  try {
    auto deadline = sDeadline(timeoutMs);
    FifoRef fifo(fifoId);
    if (!fifo) {
      return nullptr;
    }
    std::unique_lock<std::mutex> lock(fifo->mutex);
    // Packets with an id up to lastSeen have been tested during this wait already.
    int64_t& lastSeen = *seen;
    if (lastSeen == aPACKETFIFO_UNSEEN) {
      lastSeen = fifo->windowStart.load() - 1;
    }
    bool timedOut = false;
    for (;;) {
      for (auto it = fifo->packets.begin(); it != fifo->packets.end(); ++it) {
        if (it->getId() <= lastSeen) {
          continue;
        }
        lastSeen = it->getId();
        if (test(it->getPacket().get(), ref)) {
          return _stealPacketFromFifo(*fifo, it);
        }
      }
      if (!fifo->isOpen || timedOut || timeoutMs == 0 || (keepWaiting && !keepWaiting(ctx))) {
        return nullptr;
      }
      // At the deadline the packets that arrived meanwhile get one last check.
      fifo->takers++;
      timedOut = fifo->ready.wait_until(lock, deadline) == std::cv_status::timeout;
      fifo->takers--;
    }
  } catch (...) {
    return nullptr;
  }
}

uint32_t aPacketFifo_DrainPackets(uint64_t fifoId, aPacketTestProc test, void* ref) {
  if (test == nullptr) {
    return 0;
  }
  try {
    FifoRef fifo(fifoId);
    if (!fifo) {
      return 0;
    }
    std::lock_guard<std::mutex> lock(fifo->mutex);
    auto keep = std::stable_partition(
        fifo->packets.begin(), fifo->packets.end(),
        [&](const SerialPacket& p) { return !test(p.getPacket().get(), ref); });
    auto removed = static_cast<uint32_t>(fifo->packets.end() - keep);
    fifo->eraseAndSyncWindow(keep, fifo->packets.end());
    if (removed > 0 && (fifo->roomWaiters > 0 || fifo->slotWaiters > 0)) {
      fifo->room.notify_all();
    }
    return removed;
  } catch (...) {
    return 0;
  }
}

aErr aPacketFifo_PutOrClaim(uint64_t fifoId, const aPacket* packet, bool* claimed,
                            uint32_t timeoutMs, aPacketFifoKeepWaiting keepWaiting, void* ctx) {
  if (claimed != nullptr) *claimed = false;
  try {
    const auto deadline = sDeadline(timeoutMs);
    FifoRef fifo(fifoId);
    if (!fifo || packet == nullptr || packet->marker != aPACKET_MARKER) {
      return aErrParam;
    }
    if (claimed != nullptr) {
      std::lock_guard<std::mutex> lock(fifo->mutex);
      if (!fifo->isOpen) {
        return aErrParam;
      }
      if (fifo->packets.empty() && !fifo->claimed) {
        fifo->claimed = true;
        *claimed = true;
        return aErrNone;
      }
    }
    return sPutCopy(*fifo, packet, deadline, keepWaiting, ctx);
  } catch (const std::bad_alloc&) {
    return aErrResource;
  } catch (...) {
    return aErrUnknown;
  }
}

aPacket* aPacketFifo_AwaitClaimWhile(uint64_t fifoId, uint32_t timeoutMs,
                                     aPacketFifoKeepWaiting keepWaiting, void* ctx) {
  return sAwaitOldest(fifoId, timeoutMs, TakeMode::claim, keepWaiting, ctx);
}

aPacket* aPacketFifo_ClaimNext(uint64_t fifoId, uint32_t timeoutMs) {
  return sAwaitOldest(fifoId, timeoutMs, TakeMode::claimUnlessEmpty, nullptr, nullptr);
}

void aPacketFifo_Release(uint64_t fifoId) {
  FifoRef fifo(fifoId);
  if (!fifo) {
    return;
  }
  bool wake;
  {
    std::lock_guard<std::mutex> lock(fifo->mutex);
    fifo->claimed = false;
    wake = !fifo->packets.empty() || fifo->claimWaiters > 0;
  }
  if (wake) {
    fifo->ready.notify_all();
  }
}

void aPacketFifo_AwaitUnclaimed(uint64_t fifoId) {
  FifoRef fifo(fifoId);
  if (!fifo) {
    return;
  }
  std::unique_lock<std::mutex> lock(fifo->mutex);
  fifo->claimWaiters++;
  fifo->ready.wait(lock, [&] { return !fifo->claimed || !fifo->isOpen; });
  fifo->claimWaiters--;
}
