#pragma once
// Link-table access for the layers built on the link engine (link sharing, test hooks).
// The engine knows nothing of those layers: they reach it through a stream factory given
// when an entry is made and a hook run at an entry's last release. Not for applications.

#include <cstdint>
#include <functional>

#include "aErr.h"
#include "aLinkDescriptor.h"
#include "aStream.h"

// What identifies a table entry: ident0 is the serial number (direct links) or the server
// address (client links); ident1/ident2 the address and port (TCP/IP) or port and client
// number (client links).
struct aLinkEntryInfo {
  uint32_t ident0;
  uint32_t ident1;
  uint32_t ident2;
  linkType type;
};

// Makes a new stream for an entry: at its first start and again at every reset. Returns
// aErrNone with *stream set, or an error with *stream null.
using aLinkStreamFactory = std::function<aErr(aStream** stream)>;

// Runs once, after the entry's last release has stopped its threads and before its record
// is freed, on the thread that released it and under none of the engine's locks. It may
// release other links; it must not use its own entry.
using aLinkReleaseHook = std::function<void()>;

// False for an unknown identifier.
bool aLink_GetEntryInfo(uint32_t id, aLinkEntryInfo* info);
// A new entry with use count 0 and no record yet (aLink_Init makes it); its identifier.
// The factory (may be empty) remakes the entry's stream when the link is reset.
uint32_t aLink_CreateEntry(uint32_t ident0, uint32_t ident1, uint32_t ident2, linkType type,
                           aLinkStreamFactory factory = nullptr);
// Adds delta to the use count; the new count, or -1 for an unknown identifier.
int aLink_ChangeUseCount(uint32_t id, int delta);
// Sets (or, with an empty hook, clears) the hook run at the entry's last release. An
// exclusive entry (a direct link that a link-sharing server owns) is never shared by a
// second direct create for the same module: that create fails.
aErr aLink_SetReleaseHook(uint32_t id, aLinkReleaseHook hook, bool exclusive);
// Lets callers' threads write a packet themselves when nothing is queued or being written
// and the link's stream takes it at once (its try-write), instead of handing it to the
// link's writer thread.
aErr aLink_EnableDirectWrites(uint32_t id);
// Packets waiting on the link's outgoing queue (0 for an unknown identifier). A full queue
// refuses puts after waiting for room, so senders of long runs wait while it is long.
uint32_t aLink_GetOutgoingLength(uint32_t id);
