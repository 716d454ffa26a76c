// Link: construction, settings, connecting, raw packets and typed messages.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "Link_internal.h"
#include "aDebug.h"
#include "aLink.h"
#include "aUEI.h"

#define LINK_TRACE(...) aDEBUG_PRINTF(aDEBUG_LINK, __VA_ARGS__)

namespace Vantorel {
namespace Quarkwire {

namespace {

// Links being created, by module: a Link that creates the engine links (and, with sharing
// on, the server) for a module waits for another Link's creation for the same module to
// finish, so that only one of them puts a server in front of it and the other finds that
// server; creations for different modules never wait for each other, and no lock is held
// while links are created.
struct ModuleKey {
  uint32_t family;  // 0: networked kinds (never gated), else the direct kind
  uint32_t serial;
  bool operator==(const ModuleKey& o) const { return family == o.family && serial == o.serial; }
};
std::mutex creatingMutex;  // guards creatingNow
std::condition_variable creatingDone;
std::vector<ModuleKey> creatingNow;
// A creation is bounded by its connect, start, resynchronisation and server start.
constexpr auto kCreateWaitBound = std::chrono::seconds(60);

ModuleKey sModuleKey(const linkSpec& spec) {
  return {isAWEAVE(spec.type) ? 0u : static_cast<uint32_t>(spec.type), spec.serialNumber};
}

// Marks the module as being created for its lifetime; `entered` is false when another
// creation for it did not end within the bound.
class ModuleCreation {
 public:
  explicit ModuleCreation(ModuleKey key) : key_(key) {
    if (key_.family == 0) return;
    std::unique_lock<std::mutex> lock(creatingMutex);
    auto busy = [&] { return std::find(creatingNow.begin(), creatingNow.end(), key_) != creatingNow.end(); };
    entered_ = creatingDone.wait_for(lock, kCreateWaitBound, [&] { return !busy(); });
    if (entered_) creatingNow.push_back(key_);
  }
  ~ModuleCreation() {
    if (key_.family == 0 || !entered_) return;
    {
      std::lock_guard<std::mutex> lock(creatingMutex);
      creatingNow.erase(std::find(creatingNow.begin(), creatingNow.end(), key_));
    }
    creatingDone.notify_all();
  }
  bool entered() const { return entered_; }
  ModuleCreation(const ModuleCreation&) = delete;
  ModuleCreation& operator=(const ModuleCreation&) = delete;

 private:
  ModuleKey key_;
  bool entered_ = true;
};

constexpr size_t kMaxName = 1024;
constexpr uint32_t kConnectWaitMS = 2000;
constexpr size_t kBytesPerPacket = 24;

bool sConnected(uint32_t id) { return id != 0 && aLink_GetStatus(id) == aLinkStatusRunning; }

char* sCopyName(const char* name) {
  if (!name) return nullptr;
  size_t n = strnlen(name, kMaxName);
  char* copy = static_cast<char*>(malloc(n + 1));
  if (!copy) return nullptr;
  memcpy(copy, name, n);
  copy[n] = '\0';
  return copy;
}

}  // namespace

// Makes the engine link for a direct link kind; *id is 0 when it could not be made.
aErr linkCreateDirect(const linkSpec& spec, uint32_t* id) {
  switch (spec.type) {
    case USB:
      *id = aLink_CreateUSB(spec.serialNumber);
      return aErrNone;
    case TCPIP:
      *id = aLink_CreateTCPIP(spec.serialNumber, spec.ipAddress, static_cast<uint16_t>(spec.port));
      return aErrNone;
    case SERIAL: {
      // The record may come from outside: never trust its path to be terminated.
      char path[sizeof spec.serialPort + 1];
      memcpy(path, spec.serialPort, sizeof spec.serialPort);
      path[sizeof spec.serialPort] = '\0';
      *id = aLink_CreateSerial(spec.serialNumber, path, spec.baudRate);
      return aErrNone;
    }
    default:
      return aErrMode;
  }
}

namespace {

aErr linkCreateHelper(Link::impl* d, const linkSpec& spec, uint32_t reference, uint32_t* id) {
  *id = 0;
  if (isAWEAVE(spec.type)) {
    if (!d->config.enabled) return aErrConfiguration;
    return linkCreateShared(d, spec, reference, id);
  }
  if (spec.type != USB && spec.type != TCPIP && spec.type != SERIAL) return aErrMode;
  if (d->config.enabled) return linkCreateShared(d, spec, reference, id);
  return linkCreateDirect(spec, id);
}

aErr waitForLink(uint32_t id, uint32_t limitMS) {
  uint32_t status = aLink_GetStatus(id);
  switch (status) {
    case aLinkStatusRunning:
      return aErrNone;
    case aLinkStatusStopping:
      return aErrBusy;
    case aLinkStatusStopped:
    case aLinkStatusStarting:
    case aLinkStatusSyncing:
      // Woken by the status change itself.
      return aLink_AwaitStatus(id, aLinkStatusRunning, limitMS) ? aErrNone : aErrConnection;
    case aLinkStatusNoStream:
    case aLinkStatusIOError:
    case aLinkStatusPacketError:
      return aErrConnection;
    default:
      return aErrDuplicate;
  }
}

// Matches UEI replies; the context is the caller's uei, which receives the reply's value.
bool sUEIFilter(const aPacket* p, void* ref) {
  uei* u = static_cast<uei*>(ref);
  // Stream samples (specifier bit 6) share the header of a reply but never answer one.
  if (p->address != u->module || p->length <= 2 || p->data[0] != u->command ||
      p->data[1] != u->option || (p->data[2] & 0x1F) != u->specifier || (p->data[2] & 0x40))
    return false;
  if (p->data[2] & 0x80) {
    u->specifier = p->data[2];
    // An error reply without its code byte is malformed.
    u->value.u32 = p->length >= 4 ? aErr(p->data[3]) : aErr(aErrPacket);
    return true;
  }
  switch (p->length) {
    case 3:
      u->type = ueiTypeNone;
      break;
    case 4:
      u->type = ueiTypeByte;
      u->value.u32 = p->data[3];
      break;
    case 5:
      u->type = ueiTypeShort;
      u->value.u32 = aUEI_RetrieveShort(&p->data[3]);
      break;
    case 7:
      u->type = ueiTypeInt;
      u->value.u32 = aUEI_RetrieveInt(&p->data[3]);
      break;
    default:
      break;
  }
  return true;
}

// The same match without touching the context (for dropping stale replies).
bool sUEIMatch(const aPacket* p, void* ref) {
  uei copy = *static_cast<const uei*>(ref);
  return sUEIFilter(p, &copy);
}

struct CommandMatch {
  uint8_t module;
  uint8_t length;
  const uint8_t* bytes;
};

bool sCommandFilter(const aPacket* p, void* ref) {
  const CommandMatch* m = static_cast<const CommandMatch*>(ref);
  if (p->address != m->module) return false;
  if (p->length < m->length) return false;
  return m->length == 0 || memcmp(p->data, m->bytes, m->length) == 0;
}

bool sEmptyPacket(const aPacket* p, void*) { return p->length == 0; }

// The reply a request would get: a get is answered with the plain option code, a set with
// the code and both flags.
uei sReplyMatch(const uei& request) {
  uei m;
  m.module = request.module;
  m.command = request.command;
  m.option = (request.option & 0x80) ? static_cast<uint8_t>((request.option & 0x3F) | 0xC0)
                                     : static_cast<uint8_t>(request.option & 0x3F);
  m.specifier = request.specifier & 0x1F;
  return m;
}

// Stores a scalar value big-endian at `at`; its width in bytes, or -1 for a type that is not
// a scalar.
int sStoreValue(const uei& u, uint8_t* at) {
  switch (u.type) {
    case ueiTypeNone:
      return 0;
    case ueiTypeByte:
      at[0] = u.value.u8;
      return 1;
    case ueiTypeShort:
      aUEI_StoreShort(at, u.value.u16);
      return 2;
    case ueiTypeInt:
      aUEI_StoreInt(at, u.value.u32);
      return 4;
    default:
      return -1;
  }
}

aErr sPut(uint32_t id, uint8_t module, uint8_t length, const uint8_t* data) {
  aPacket* p = aPacket_CreateWithData(module, length, data);
  if (!p) return aErrResource;
  aErr err = aLink_PutPacket(id, p);
  aPacket_Destroy(&p);
  return err;
}

// A long run is sent in windows: after each one the module's answer to a presence request
// queued behind it shows that the window has been written. The link's outgoing queue stays
// short, so a request that another user of the link puts meanwhile does not wait behind the
// whole run, and a slow module paces the run rather than failing its puts (a put that finds
// the queue full waits only briefly before it gives up).
constexpr size_t kPacketsPerWindow = 500;
constexpr uint32_t kWindowWaitMS = 5000;

aErr sAwaitWritten(Link& link) {
  const uint8_t none = 0;
  aPacket* request = aPacket_CreateWithData(aLinkPresenceAddress, 0, &none);
  if (!request) return aErrResource;
  aPacket* reply = nullptr;
  aErr err = LinkInternal::request(link, request, sEmptyPacket, nullptr, kWindowWaitMS, &reply);
  aPacket_Destroy(&request);
  aPacket_Destroy(&reply);
  return err;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction and settings

Link::Link(const char* name) : m_impl(new impl) {
  m_impl->owner = this;
  m_impl->name = sCopyName(name);
}

Link::Link(linkSpec spec, const char* name) : Link(name) { m_impl->spec = aLinkSpec_Copy(&spec); }

Link::~Link() {
  disconnect();
  if (m_impl->spec) aLinkSpec_Destroy(&m_impl->spec);
  free(m_impl->name);
  delete m_impl;
}

aErr Link::getConfig(aWeaveConfig* out) const {
  if (!out) return aErrParam;
  *out = m_impl->config;
  return aErrNone;
}

aErr Link::setConfig(aWeaveConfig config) {
  if (isConnected()) return aErrMode;
  m_impl->config = config;
  return aErrNone;
}

aErr Link::setLinkSpecifier(linkSpec spec) {
  if (isConnected()) return aErrBusy;
  linkSpec* copy = aLinkSpec_Copy(&spec);
  if (!copy) return aErrMemory;
  if (m_impl->spec) aLinkSpec_Destroy(&m_impl->spec);
  m_impl->spec = copy;
  return aErrNone;
}

aErr Link::getLinkSpecifier(linkSpec* out) const {
  if (!m_impl->spec) return aErrNotFound;
  if (!out) return aErrParam;
  memcpy(out, m_impl->spec, sizeof(linkSpec));
  return aErrNone;
}

const char* Link::getName() const { return m_impl->name; }

// ---------------------------------------------------------------------------------------
// Connecting

namespace {

// Creates the engine link for the stored spec and waits for it to run. The id is stored
// only on success; anything made on the way is released on failure, so a retry starts
// from nothing.
aErr sConnectSequence(Link::impl* d, uint32_t reference) {
  if (!d->spec) return aErrConfiguration;
  uint32_t id = 0;
  aErr err;
  {
    ModuleCreation creation(sModuleKey(*d->spec));
    err = creation.entered() ? linkCreateHelper(d, *d->spec, reference, &id) : aErr(aErrBusy);
  }
  if (err == aErrNone && id == 0) err = aErrConnection;
  if (err == aErrNone) err = waitForLink(id, kConnectWaitMS);
  if (err != aErrNone) {
    if (id) aLink_Destroy(&id);
    LINK_TRACE("Link connect failed: %u\n", err);
    return err;
  }
  d->linkId = id;
  LINK_TRACE("Link connected: link %u\n", id);
  return aErrNone;
}

}  // namespace

aErr Link::connect() {
  if (m_impl->linkId) return aErrConnection;
  return sConnectSequence(m_impl, 0);
}

aErr Link::connectThroughLinkModule(Link& other) {
  const uint32_t reference = other.m_impl->linkId;
  if (!reference) return aErrInitialization;
  if (m_impl->linkId) return aErrConnection;
  return sConnectSequence(m_impl, reference);
}

bool Link::isConnected() const { return sConnected(m_impl->linkId); }

uint32_t Link::getStatus() const {
  return m_impl->linkId ? aLink_GetStatus(m_impl->linkId) : aLinkStatusPacketError;
}

aErr Link::disconnect() {
  // The reader thread must stop calling into this Link before the engine link goes (it may
  // outlive us when shared), and the worker must be gone before its queue is.
  LinkInternal::installStreamFilter(m_impl, false);
  if (m_impl->logger) aLogger_Destroy(&m_impl->logger);
  if (m_impl->linkId) aLink_Destroy(&m_impl->linkId);
  m_impl->linkId = 0;
  return aErrNone;
}

aErr Link::reset() {
  if (!m_impl->linkId) return aErrNone;
  const bool filtered = m_impl->filterLinkId == m_impl->linkId;
  aLink_Reset(m_impl->linkId);
  // A reset engine link starts without a filter: put the stream filter back.
  if (filtered) LinkInternal::installStreamFilter(m_impl, true);
  return aErrNone;
}

aErr Link::getModuleAddress(uint8_t* address) {
  if (!address) return aErrParam;
  *address = 0;
  if (!isConnected()) return aErrNotReady;
  LINK_TRACE("getModuleAddress\n");
  aPacket* request = aPacket_CreateWithData(aLinkPresenceAddress, 0, address);
  if (!request) return aErrResource;
  LINK_TRACE("getModuleAddress wait\n");
  // Whoever answers the presence request is the module being asked for, so the reply's
  // address is not compared.
  aPacket* reply = nullptr;
  aErr err = LinkInternal::request(*this, request, sEmptyPacket, nullptr, kReplyWaitMS, &reply);
  aPacket_Destroy(&request);
  if (err != aErrNone) return aErrNotReady;
  *address = reply->address;
  aPacket_Destroy(&reply);
  return aErrNone;
}

aErr Link::enablePooledPackets(bool enable) {
  return aLink_EnablePooledPackets(m_impl->linkId, enable);
}

// ---------------------------------------------------------------------------------------
// Request helpers

aErr LinkInternal::request(Link& link, const aPacket* request, aPacketTestProc test, void* ref,
                           uint32_t timeoutMs, aPacket** reply) {
  *reply = nullptr;
  const uint32_t id = link.m_impl->linkId;
  if (!sConnected(id)) return aErrConnection;
  aLink_DrainPackets(id, test, ref);
  aErr err = aLink_PutPacket(id, request);
  if (err != aErrNone) return err;
  *reply = aLink_AwaitFirst(id, test, ref, timeoutMs);
  return *reply ? aErrNone : aErrTimeout;
}

// ---------------------------------------------------------------------------------------
// Raw packets

aErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data) {
  if (!isConnected()) return aErrConnection;
  if (length > aPACKET_MAX_DATA - 1 || (length && !data)) return aErrParam;
  if (!isModuleAddress(module)) return aErrPacket;
  uint8_t bytes[aPACKET_MAX_DATA];
  bytes[0] = command;
  if (length) memcpy(bytes + 1, data, length);
  return sPut(m_impl->linkId, module, static_cast<uint8_t>(length + 1), bytes);
}

aErr Link::receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* data) {
  if (!isConnected()) return aErrConnection;
  if (!isModuleAddress(module)) return aErrPacket;
  if (!length || !data || *length > aPACKET_MAX_DATA || (*length && !match)) return aErrParam;
  CommandMatch m{module, *length, match};
  aPacket* p = aLink_AwaitFirst(m_impl->linkId, sCommandFilter, &m, kReplyWaitMS);
  if (!p) return aErrTimeout;
  *length = p->length;
  memcpy(data, p->data, p->length);
  aPacket_Destroy(&p);
  return aErrNone;
}

aErr Link::request(uint8_t module, const uint8_t* data, uint8_t length, const uint8_t* match,
                   uint8_t matchLength, uint32_t timeoutMs, uint8_t* reply,
                   uint8_t* replyLength) {
  if (!isConnected()) return aErrConnection;
  if (!isModuleAddress(module)) return aErrPacket;
  if (length == 0 || length > aPACKET_MAX_DATA || !data || !reply || !replyLength ||
      matchLength > aPACKET_MAX_DATA || (matchLength && !match))
    return aErrParam;
  aPacket packet = {};
  packet.marker = aPACKET_MARKER;
  packet.address = module;
  packet.length = length;
  packet.count = static_cast<uint8_t>(length + 2);
  memcpy(packet.data, data, length);
  CommandMatch m{module, matchLength, match};
  aPacket* p = nullptr;
  aErr err = LinkInternal::request(*this, &packet, sCommandFilter, &m, timeoutMs, &p);
  if (err != aErrNone) return err;
  *replyLength = p->length;
  memcpy(reply, p->data, p->length);
  aPacket_Destroy(&p);
  return aErrNone;
}

// ---------------------------------------------------------------------------------------
// Typed messages

aErr Link::sendUEI(uei u) {
  if (!isConnected()) return aErrConnection;
  if (!isModuleAddress(u.module)) return aErrPacket;
  const uint32_t id = m_impl->linkId;
  uei stale = sReplyMatch(u);
  aLink_DrainPackets(id, sUEIMatch, &stale);

  uint8_t bytes[aPACKET_MAX_DATA] = {u.command, u.option, u.specifier};
  if (u.type != ueiTypeBytes) {
    const int width = sStoreValue(u, bytes + 3);
    if (width < 0) return aErrParam;
    return sPut(id, u.module, static_cast<uint8_t>(3 + width), bytes);
  }
  if (u.length && !u.value.bytes) return aErrParam;
  // One packet record carries the whole run; the engine queues a copy of each state.
  aPacket* packet = aPacket_CreateWithData(u.module, 3, bytes);
  if (!packet) return aErrResource;
  aErr err = aErrNone;
  size_t offset = 0;
  uint8_t sequence = 0;
  size_t packets = 0;
  do {
    if (packets > 0 && packets % kPacketsPerWindow == 0) {
      err = sAwaitWritten(*this);
      if (err != aErrNone) break;
    }
    ++packets;
    const size_t take = u.length - offset < kBytesPerPacket ? u.length - offset : kBytesPerPacket;
    if (take) memcpy(packet->data + 3, u.value.bytes + offset, take);
    offset += take;
    packet->data[3 + take] =
        static_cast<uint8_t>((sequence & 0x7F) | (offset < u.length ? 0x80 : 0));
    packet->length = static_cast<uint8_t>(take + 4);
    packet->count = static_cast<uint8_t>(packet->length + 2);
    sequence = static_cast<uint8_t>((sequence + 1) & 0x7F);
    err = aLink_PutPacket(id, packet);
  } while (err == aErrNone && offset < u.length);
  aPacket_Destroy(&packet);
  return err;
}

aErr Link::sendUEI(uei u, uint8_t subindex) {
  if (!isConnected()) return aErrConnection;
  if (!isModuleAddress(u.module)) return aErrPacket;
  const uint32_t id = m_impl->linkId;
  uei stale = sReplyMatch(u);
  aLink_DrainPackets(id, sUEIMatch, &stale);
  uint8_t bytes[8] = {u.command, u.option, u.specifier, subindex};
  const int width = sStoreValue(u, bytes + 4);
  if (width < 0) return aErrParam;
  return sPut(id, u.module, static_cast<uint8_t>(4 + width), bytes);
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* u) {
  return receiveUEI(module, command, option, index, u, sUEIFilter);
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* u,
                      aPacketTestProc match) {
  if (!isConnected()) return aErrConnection;
  if (!isModuleAddress(module)) return aErrPacket;
  if (!u || !match) return aErrParam;
  u->module = module;
  u->command = command;
  u->option = option;
  u->specifier = index;
  uint32_t timeout = kReplyWaitMS;
  if (u->type == ueiTypeBytes) {
    // The reply to a byte-array set comes after the module has taken every packet of the
    // run, which over a slow link (a routing module's bus) takes time per packet.
    const uint64_t packets = u->length / kBytesPerPacket + 1;
    uint64_t scaled = kReplyWaitMS + packets * 2;
    if (u->length > 1000 && scaled < 4000) scaled = 4000;
    if (scaled > timeout) {
      timeout = static_cast<uint32_t>(scaled);
      LINK_TRACE("receiveUEI - Expanding timeout for large payload: %lu\n",
                 static_cast<unsigned long>(timeout));
    }
  }
  aPacket* p = aLink_AwaitFirst(m_impl->linkId, match, u, timeout);
  if (!p) return aErrTimeout;
  aPacket_Destroy(&p);
  return aErrNone;
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
  if (!isConnected()) return aErrConnection;
  if (!isModuleAddress(module)) return aErrPacket;
  uei m;
  m.module = module;
  m.command = command;
  m.option = option;
  m.specifier = index;
  aLink_DrainPackets(m_impl->linkId, sUEIMatch, &m);
  return aErrNone;
}

}  // namespace Quarkwire
}  // namespace Vantorel
