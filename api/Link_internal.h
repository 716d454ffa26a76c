#pragma once
// Inside the Link: its implementation record and the request helpers that Module and the
// entity classes share with it. Not part of the public interface.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "Link.h"
#include "LocklessQueue.h"
#include "aLogger.h"
#include "aUEI.h"

namespace Vantorel {
namespace Quarkwire {

constexpr uint32_t kReplyWaitMS = 1000;

struct StreamEntry {
  uint64_t key = 0;
  bool fresh = false;  // a sample arrived that getStreamValue has not returned yet
  Link::streamCallback callback;
  void* user = nullptr;
  uint32_t value = 0;
};

// A callback waiting for the worker, with its own copy of the sample.
struct asyncPacket {
  Link::streamCallback callback;
  void* user = nullptr;
  aPacket* packet = nullptr;
};

using StreamQueue = LocklessQueue_SPSC<asyncPacket, 500>;

struct Link::impl {
  Link* owner = nullptr;
  uint32_t linkId = 0;  // engine link held by this Link; 0 none
  aLogger* logger = nullptr;
  aWeaveConfig config;

  // Lock order: the engine's filter mutex (held while the stream filter runs), then
  // streamMutex, then workerMutex.
  // Guards streams. Taken by the stream filter on the thread reading the engine link (which
  // then holds the engine's filter mutex); never held while installing or removing the
  // filter.
  std::mutex streamMutex;
  std::map<uint64_t, StreamEntry> streams;

  // The callback worker: present while the stream filter is installed. Started, stopped
  // and joined only by API calls on this Link (never by the worker itself). It sleeps on
  // workerWake until a callback is queued or it is told to stop.
  std::thread worker;
  std::unique_ptr<StreamQueue> queue;
  std::mutex workerMutex;  // guards workerStop and the worker's sleep; taken after streamMutex
  std::condition_variable workerWake;
  bool workerStop = false;
  // Set while the worker goes to sleep: whoever queues a callback then wakes it.
  std::atomic<bool> workerIdle{false};
  uint32_t filterLinkId = 0;  // engine link carrying this Link's stream filter; 0 none

  char* name = nullptr;
  linkSpec* spec = nullptr;
};

struct LinkInternal {
  static Link::impl* of(Link& link) { return link.m_impl; }

  // One request/reply exchange: drops queued packets that `test` accepts (late replies to
  // earlier requests), queues `request`, and waits up to timeoutMs for the first packet
  // that `test` accepts. The test must have no side effects. On success *reply is the
  // packet (the caller destroys it). aErrTimeout when none came.
  static aErr request(Link& link, const aPacket* request, aPacketTestProc test, void* ref,
                      uint32_t timeoutMs, aPacket** reply);

  // Stream filter installation (on: the filter and worker; off: removed, table cleared).
  static aErr installStreamFilter(Link::impl* d, bool on);
};

// Link sharing (the config's `enabled` on): a networked spec (AWEAVE..AWEAVE_SERIAL) makes a
// client link to the server it names, or shares `reference` when that is non-zero; a
// direct spec opens the module directly and puts a link-sharing server in front of it
// (the server's port and interface go into d->config), and *id is the client link this
// Link then uses. *id is 0 when nothing could be made; the result is aErrNone then too.
aErr linkCreateShared(Link::impl* d, const linkSpec& spec, uint32_t reference, uint32_t* id);
// Makes the engine link for a direct link kind (USB, TCP/IP, serial); *id is 0 when it
// could not be made.
aErr linkCreateDirect(const linkSpec& spec, uint32_t* id);

// A valid module address: even and non-zero.
inline bool isModuleAddress(uint8_t module) { return module != 0 && (module & 1) == 0; }

}  // namespace Quarkwire
}  // namespace Vantorel
