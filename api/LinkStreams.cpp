// Link: stream samples. A filter on the thread that reads the engine link takes every stream
// packet off the link, keeps the last value per stream key and queues the registered
// callbacks; a worker thread runs them, so the reader never waits on user code.

#include <cstring>

#include "Link_internal.h"
#include "aLink.h"
#include "aUEI.h"

namespace Vantorel {
namespace Quarkwire {

namespace {

constexpr uint8_t kAny = 0xFF;

// Which Link's stream filter each engine link carries: an engine link has one filter, and
// two Links sharing the engine link must not replace each other's. Taken before the
// engine's filter mutex (installing a filter), never while a Link's streamMutex is held.
std::mutex sFilterOwnersMutex;
std::map<uint32_t, Link::impl*> sFilterOwners;

// Wildcard masks tried for every sample: the index, option and command elements in every
// combination, then the same with the subindex. The module is never a wildcard.
constexpr uint64_t kGenericMasks[15] = {
    0xFF,         0xFF00,       0xFFFF,       0xFF0000,     0xFF00FF,
    0xFFFF00,     0xFFFFFF,     0xFF00000000, 0xFF000000FF, 0xFF0000FF00,
    0xFF0000FFFF, 0xFF00FF0000, 0xFF00FF00FF, 0xFF00FFFF00, 0xFF00FFFFFF,
};

uint64_t _getGenericStreamKeyMask(int i) { return kGenericMasks[i]; }

// Exact data length of each sample kind (0: not a sample kind).
uint8_t sSampleLength(Link::STREAM_PACKET kind) {
  switch (kind) {
    case Link::STREAM_PACKET_U8:
      return 14;
    case Link::STREAM_PACKET_U16:
      return 15;
    case Link::STREAM_PACKET_U32:
      return 17;
    case Link::STREAM_PACKET_U8_SUBINDEX:
      return 15;
    case Link::STREAM_PACKET_U16_SUBINDEX:
      return 16;
    case Link::STREAM_PACKET_U32_SUBINDEX:
      return 18;
    default:
      return 0;
  }
}

uint8_t sValueWidth(Link::STREAM_PACKET kind) {
  switch (kind) {
    case Link::STREAM_PACKET_U8:
    case Link::STREAM_PACKET_U8_SUBINDEX:
      return 1;
    case Link::STREAM_PACKET_U16:
    case Link::STREAM_PACKET_U16_SUBINDEX:
      return 2;
    default:
      return 4;
  }
}

bool sElementMatches(uint8_t want, uint8_t have) { return want == kAny || want == have; }

bool sKeyMatches(uint64_t key, uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                 uint8_t subindex) {
  return sElementMatches(module, Link::getStreamKeyElement(key, Link::STREAM_KEY_MODULE)) &&
         sElementMatches(command, Link::getStreamKeyElement(key, Link::STREAM_KEY_COMMAND)) &&
         sElementMatches(option, Link::getStreamKeyElement(key, Link::STREAM_KEY_OPTION)) &&
         sElementMatches(index, Link::getStreamKeyElement(key, Link::STREAM_KEY_INDEX)) &&
         sElementMatches(subindex, Link::getStreamKeyElement(key, Link::STREAM_KEY_SUBINDEX));
}

bool sHasWildcard(uint64_t key) {
  for (uint8_t e = Link::STREAM_KEY_COMMAND; e <= Link::STREAM_KEY_SUBINDEX; ++e)
    if (Link::getStreamKeyElement(key, static_cast<Link::STREAM_KEY>(e)) == kAny) return true;
  return false;
}

// Reader thread, stream mutex held. A full queue drops the sample's callback.
void queueAsyncCallback(Link::impl* d, const StreamEntry& entry, const aPacket* packet) {
  if (!entry.callback || !d->queue) return;
  asyncPacket job;
  job.callback = entry.callback;
  job.user = entry.user;
  job.packet = aPacket_Copy(packet);
  if (!job.packet) return;
  if (!d->queue->push(std::move(job))) {
    aPacket_Destroy(&job.packet);
    return;
  }
  // Pairs with the exchange in asyncWork (two exchanges of one flag are ordered): either the
  // worker sees this callback before it sleeps, or this sees it asleep and wakes it. Only
  // then is the worker's mutex taken.
  if (d->workerIdle.exchange(false, std::memory_order_acq_rel)) {
    { std::lock_guard<std::mutex> lock(d->workerMutex); }
    d->workerWake.notify_one();
  }
}

// Runs on the thread reading the engine link with the engine's filter mutex held.
bool linkStreamFilter(const aPacket* packet, void* context) {
  Link::STREAM_PACKET kind;
  if (!Link::getStreamPacketType(packet, &kind)) return false;
  Link::impl* d = static_cast<Link::impl*>(context);
  const uint8_t subindex = Link::isSubindexType(kind) ? packet->data[4] : 0;
  const uint64_t key = Link::createStreamKey(
      packet->address, packet->data[0], packet->data[1] & 0x3F, packet->data[2] & 0x1F, subindex);
  uint32_t value = 0;
  const bool decoded = Link::getStreamSample(packet, nullptr, &value, nullptr) == aErrNone;

  std::lock_guard<std::mutex> lock(d->streamMutex);
  auto exact = d->streams.find(key);
  if (exact != d->streams.end()) {
    queueAsyncCallback(d, exact->second, packet);
    if (decoded) {
      exact->second.value = value;
      exact->second.fresh = true;
    }
  }
  bool generic = false;
  for (int i = 0; i < 15; ++i) {
    auto it = d->streams.find(key | _getGenericStreamKeyMask(i));
    if (it == d->streams.end()) continue;
    generic = true;
    queueAsyncCallback(d, it->second, packet);
  }
  if (exact == d->streams.end() && generic && decoded) {
    StreamEntry entry;
    entry.key = key;
    entry.fresh = true;
    entry.value = value;
    d->streams.emplace(key, std::move(entry));
  }
  return true;  // every stream packet is consumed, matched or not
}

// The Link whose callbacks the current thread runs (set on worker threads only).
thread_local Link::impl* tWorkerOf = nullptr;

// Runs the queued callbacks in arrival order, then sleeps until another is queued or it is
// told to stop.
void asyncWork(Link::impl* d, StreamQueue* queue) {
  tWorkerOf = d;
  std::unique_lock<std::mutex> lock(d->workerMutex);
  while (!d->workerStop) {
    lock.unlock();
    asyncPacket job;
    while (queue->pop(job)) {
      job.callback(job.packet, job.user);
      aPacket_Destroy(&job.packet);
      job = asyncPacket();
    }
    lock.lock();
    d->workerIdle.exchange(true, std::memory_order_acq_rel);
    d->workerWake.wait(lock, [d, queue] { return d->workerStop || !queue->empty(); });
    d->workerIdle.store(false, std::memory_order_relaxed);
  }
}

// Ends the worker and throws away what it had not run yet. Never called on the worker.
void sStopWorker(Link::impl* d) {
  if (!d->worker.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(d->workerMutex);
    d->workerStop = true;
  }
  d->workerWake.notify_one();
  d->worker.join();
  d->workerStop = false;
  asyncPacket job;
  while (d->queue->pop(job)) aPacket_Destroy(&job.packet);
}

}  // namespace

aErr LinkInternal::installStreamFilter(Link::impl* d, bool on) {
  if (on) {
    const uint32_t id = d->linkId;
    if (!id) return aErrConnection;
    // The queue exists before the filter is installed: the filter runs at once on the thread
    // reading the link and pushes into it.
    if (!d->queue) d->queue.reset(new StreamQueue());
    {
      std::lock_guard<std::mutex> owners(sFilterOwnersMutex);
      auto it = sFilterOwners.find(id);
      if (it != sFilterOwners.end() && it->second != d) return aErrBusy;
      aErr err = aLink_InstallUserPacketFilter(id, linkStreamFilter, d);
      if (err != aErrNone) return err;
      sFilterOwners[id] = d;
    }
    d->filterLinkId = id;
    if (!d->worker.joinable())
      d->worker = std::thread(asyncWork, d, d->queue.get());
    return aErrNone;
  }
  if (tWorkerOf == d) return aErrBusy;  // a callback cannot stop the worker it runs on
  if (d->filterLinkId) {
    std::lock_guard<std::mutex> owners(sFilterOwnersMutex);
    auto it = sFilterOwners.find(d->filterLinkId);
    if (it != sFilterOwners.end() && it->second == d) {
      // Once this returns no thread reading the link runs the filter with our record.
      aLink_InstallUserPacketFilter(d->filterLinkId, nullptr, nullptr);
      sFilterOwners.erase(it);
    }
    d->filterLinkId = 0;
  }
  {
    std::lock_guard<std::mutex> lock(d->streamMutex);
    d->streams.clear();
  }
  sStopWorker(d);
  return aErrNone;
}

// ---------------------------------------------------------------------------------------
// Registration and the stream table

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        bool enable) {
  return registerStreamCallback(module, command, option, index, enable, streamCallback(), nullptr);
}

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  bool enable, streamCallback callback, void* user) {
  if (!isModuleAddress(module) || module == kAny) return aErrParam;
  const uint64_t key = createStreamKey(module, command, option, index, kAny);
  bool any;
  {
    std::lock_guard<std::mutex> lock(m_impl->streamMutex);
    if (enable) {
      StreamEntry& entry = m_impl->streams[key];
      entry.key = key;
      entry.callback = std::move(callback);
      entry.user = user;
    } else {
      for (uint64_t k : filterActiveStreamKeys(module, command, option, index, kAny, false))
        m_impl->streams.erase(k);
    }
    any = !m_impl->streams.empty();
  }
  aErr err = LinkInternal::installStreamFilter(m_impl, any);
  if (err == aErrNone) {
    uei u;
    u.module = module;
    u.command = cmdSTREAM;
    u.option = enable ? 0x81 : 0x82;
    u.specifier = 0x20;
    u.type = ueiTypeInt;
    u.value.u32 = static_cast<uint32_t>(key);
    err = sendUEI(u);
    if (err == aErrNone) err = receiveUEI(module, cmdSTREAM, enable ? 0xC1 : 0xC2, 0, &u);
    if (err == aErrNone && (u.specifier & 0x80)) err = u.value.u32 & 0xFF;
  }
  if (err != aErrNone) {
    std::lock_guard<std::mutex> lock(m_impl->streamMutex);
    for (uint64_t k : filterActiveStreamKeys(module, command, option, index, kAny, false))
      m_impl->streams.erase(k);
  }
  return err;
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* state) {
  if (!state) return aErrParam;
  uei u;
  u.module = module;
  u.command = cmdSTREAM;
  u.option = 0x41;
  u.specifier = 0x20;
  aErr err = sendUEI(u);
  if (err == aErrNone) err = receiveUEI(module, cmdSTREAM, 1, 0, &u);
  if (err != aErrNone) return err;
  if (u.specifier & 0x80) return u.value.u32 & 0xFF;
  *state = u.value.u8;
  return aErrNone;
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subindex, uint32_t* value) {
  if (!value) return aErrParam;
  std::lock_guard<std::mutex> lock(m_impl->streamMutex);
  auto it = m_impl->streams.find(createStreamKey(module, command, option, index, subindex));
  if (it == m_impl->streams.end()) return aErrNotFound;
  *value = it->second.value;
  if (!it->second.fresh) return aErrStreamStale;
  it->second.fresh = false;
  return aErrNone;
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                   uint8_t index, uint8_t subindex, bool lock) {
  std::unique_lock<std::mutex> guard(m_impl->streamMutex, std::defer_lock);
  if (lock) guard.lock();
  std::vector<uint64_t> keys;
  for (const auto& entry : m_impl->streams)
    if (sKeyMatches(entry.first, module, command, option, index, subindex))
      keys.push_back(entry.first);
  return keys;
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                           uint8_t subindex, StreamStatusEntry* out, size_t capacity,
                           size_t* count) {
  if (!isConnected()) return aErrConnection;
  if (!out || !count || capacity == 0) return aErrParam;
  *count = 0;
  std::lock_guard<std::mutex> lock(m_impl->streamMutex);
  for (const auto& entry : m_impl->streams) {
    if (sHasWildcard(entry.first) ||
        !sKeyMatches(entry.first, module, command, option, index, subindex))
      continue;
    if (*count == capacity) return aErrSize;
    out[*count].key = entry.first;
    out[*count].value = entry.second.value;
    ++*count;
  }
  return aErrNone;
}

// ---------------------------------------------------------------------------------------
// Keys and samples

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex) {
  return (static_cast<uint64_t>(subindex) << 32) | (static_cast<uint64_t>(module) << 24) |
         (static_cast<uint64_t>(command) << 16) | (static_cast<uint64_t>(option) << 8) |
         static_cast<uint64_t>(index);
}

uint8_t Link::getStreamKeyElement(uint64_t key, STREAM_KEY element) {
  switch (element) {
    case STREAM_KEY_MODULE:
      return static_cast<uint8_t>(key >> 24);
    case STREAM_KEY_COMMAND:
      return static_cast<uint8_t>(key >> 16);
    case STREAM_KEY_OPTION:
      return static_cast<uint8_t>(key >> 8);
    case STREAM_KEY_INDEX:
      return static_cast<uint8_t>(key);
    case STREAM_KEY_SUBINDEX:
      return static_cast<uint8_t>(key >> 32);
  }
  return 0;
}

bool Link::isStreamPacket(const aPacket* packet) { return aUEI_isStreamPacket(packet); }

bool Link::getStreamPacketType(const aPacket* packet, STREAM_PACKET* type) {
  STREAM_PACKET kind = STREAM_PACKET_NONE;
  if (isStreamPacket(packet)) {
    if (aUEI_getBytesSequence(packet) != 0 || aUEI_getBytesContinue(packet) != 0)
      kind = STREAM_PACKET_BYTES;
    else if (packet->data[3] >= STREAM_PACKET_U8 && packet->data[3] <= STREAM_PACKET_U32_SUBINDEX &&
             packet->data[3] != STREAM_PACKET_BYTES)
      kind = static_cast<STREAM_PACKET>(packet->data[3]);
  }
  if (type) *type = kind;
  return kind != STREAM_PACKET_NONE;
}

bool Link::isStreamSample(const aPacket* packet) {
  STREAM_PACKET kind;
  if (!getStreamPacketType(packet, &kind) || kind == STREAM_PACKET_BYTES) return false;
  return packet->length == sSampleLength(kind) && packet->data[packet->length - 1] == 0;
}

bool Link::isSubindexType(STREAM_PACKET type) {
  return type == STREAM_PACKET_U8_SUBINDEX || type == STREAM_PACKET_U16_SUBINDEX ||
         type == STREAM_PACKET_U32_SUBINDEX;
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                           uint8_t* subindex) {
  if (!isStreamPacket(packet)) return aErrPacket;
  STREAM_PACKET kind;
  if (!getStreamPacketType(packet, &kind)) return aErrUnknown;
  if (kind == STREAM_PACKET_BYTES) return aErrSize;
  if (packet->length != sSampleLength(kind)) return aErrPacket;
  const bool sub = isSubindexType(kind);
  const uint8_t* at = packet->data + (sub ? 5 : 4);
  if (timestamp)
    *timestamp = (static_cast<uint64_t>(aUEI_RetrieveInt(at)) << 32) | aUEI_RetrieveInt(at + 4);
  at += 8;
  if (value) {
    switch (sValueWidth(kind)) {
      case 1:
        *value = at[0];
        break;
      case 2:
        *value = aUEI_RetrieveShort(at);
        break;
      default:
        *value = aUEI_RetrieveInt(at);
        break;
    }
  }
  if (subindex) *subindex = sub ? packet->data[4] : 0;
  return aErrNone;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* upper, uint32_t* lower) {
  if (upper) *upper = static_cast<uint32_t>(timestamp >> 32);
  if (lower) *lower = static_cast<uint32_t>(timestamp);
}

}  // namespace Quarkwire
}  // namespace Vantorel
