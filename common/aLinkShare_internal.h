#pragma once
// Link-table access for the link-sharing server and the client links built on the link
// engine, and test hooks. Not for applications.

#include <cstdint>

#include "aErr.h"
#include "aLinkDescriptor.h"

typedef struct aServer aServer;

// What identifies a table entry: ident0 is the serial number (direct links) or the server
// address (client links); ident1/ident2 the address and port (TCP/IP) or port and client
// number (client links).
struct aLinkEntryInfo {
  uint32_t ident0;
  uint32_t ident1;
  uint32_t ident2;
  linkType type;
};

// False for an unknown identifier.
bool aLink_GetEntryInfo(uint32_t id, aLinkEntryInfo* info);
// A new entry with use count 0 and no record yet (aLink_Init makes it); its identifier.
uint32_t aLink_CreateEntry(uint32_t ident0, uint32_t ident1, uint32_t ident2, linkType type);
// Adds delta to the use count; the new count, or -1 for an unknown identifier.
int aLink_ChangeUseCount(uint32_t id, int delta);
// Attaches a server to a direct link's entry; the entry owns it from then on and destroys
// it with the link. A direct link with a server is not opened directly a second time.
aErr aLink_AttachServer(uint32_t id, aServer* server);
// Records that a client link belongs to a direct link: destroying the client link (its
// last use) releases one use of the direct link.
aErr aLink_SetDirectLinkId(uint32_t clientId, uint32_t directLinkId);
// Lets callers' threads write a packet themselves when nothing is queued or being written
// and the link's stream takes it at once (its try-write), instead of handing it to the
// link's writer thread.
aErr aLink_EnableDirectWrites(uint32_t id);
// Packets waiting on the link's outgoing queue (0 for an unknown identifier). A full queue
// refuses puts after waiting for room, so senders of long runs wait while it is long.
uint32_t aLink_GetOutgoingLength(uint32_t id);
