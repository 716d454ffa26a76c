#pragma once
// The byte stream under a client link of a link-sharing server. Writes leave as ZeroMQ
// frames to the server (one frame per write, normally one packet's wire image); reads
// return, byte by byte, the frames the server sends (replies and stream batches), in the
// order they arrive. No thread of its own: the reading thread receives from the socket
// connected to the server and a writing thread sends on it, one at a time; a write that the
// socket takes at once can be made without waiting (aStream_TryWrite).
//
// Reads wait up to one second and then report aErrNotReady. While the connection to the
// server is known to be down (the server went away) or the server reports that its module
// is gone, reads report aErrIO, so the link above sees an I/O error instead of silence;
// both clear by themselves when the server (or its module) is back.

#include <cstdint>

#include "aErr.h"
#include "aStream.h"

// address: the server's IPv4 address in network byte order; port in host byte order.
// Connecting happens in the background: success does not mean that a server listens.
// Null stream: aErrParam. On failure *stream stays null.
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream);

// Control frames a server sends to its clients as a two-frame message: an empty frame,
// then one of these codes. Data always travels as single-frame messages.
enum : uint8_t {
  aSTREAM_CLIENT_MODULE_GONE = 1,  // the server lost its module; requests cannot be served
  aSTREAM_CLIENT_MODULE_BACK = 2,  // the module answers again
};
