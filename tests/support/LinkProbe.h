#pragma once
// Small probes of a running link for tests: a presence request answered through the link's
// queues, and waiting for a link status.

#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "aLink.h"

namespace linkprobe {

// True for an empty packet from the module address *ref points to.
inline bool isEmptyFrom(const aPacket* p, void* ref) {
  return p->length == 0 && p->address == *static_cast<uint8_t*>(ref);
}

// A presence request answered by the module at address: the simplest request and reply.
inline bool presenceAnswered(uint32_t id, uint8_t address) {
  aPacket* req = aPacket_CreateWithData(aLinkPresenceAddress, 0, &address);
  aErr err = aLink_PutPacket(id, req);
  aPacket_Destroy(&req);
  if (err != aErrNone) return false;
  aPacket* reply = aLink_AwaitFirst(id, isEmptyFrom, &address, 2000);
  bool ok = reply != nullptr;
  aPacket_Destroy(&reply);
  return ok;
}

inline bool waitForStatus(uint32_t id, uint32_t status, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (aLink_GetStatus(id) == status) return true;
    usleep(2000);
  }
  return aLink_GetStatus(id) == status;
}

}  // namespace linkprobe
