#pragma once
// The link-sharing server: lets several links, in this process and in others, use one
// module that only one direct link can reach. Clients connect to a ZeroMQ frontend (TCP);
// the server forwards their packets to the module one request at a time, routes each reply
// to the client that asked, keeps a client's multi-packet byte-array set together, copies
// stream samples to every client that enabled a stream, and answers discovery probes.
//
// Normally made through aLink_CreateServer, which also connects a client link to it; the
// link engine destroys the server together with its direct link.

#include <cstdint>

#include "aErr.h"

typedef struct aServer aServer;

// A server for the running direct link `directLinkId` (a USB, TCP/IP or serial link), not
// yet started; null for an unknown link or another link kind. interfaceAddress: IPv4 in
// network byte order, 0 meaning 127.0.0.1. With localOnly the frontend listens and discovery
// is answered on the loopback interface only; without it the module is reachable from the
// network, without authentication, on the given interface (or the first one of the host).
aServer* aServer_Create(uint32_t directLinkId, uint32_t interfaceAddress, bool localOnly);
// Starts the sockets and the server's one thread (the broker, which also answers discovery;
// a server on a network interface has CZMQ's beacon thread as well) and takes over the
// direct link's incoming queue.
// Null: aErrParam; any part that cannot be made: aErrResource (what was made is released).
aErr aServer_Start(aServer* server);
// Stops and frees the server and sets *server to null. Null: aErrParam.
aErr aServer_Destroy(aServer** server);
// The frontend's TCP port (host byte order) and the interface it listens on (network byte
// order). Null argument: aErrParam.
aErr aServer_GetPort(aServer* server, uint16_t* port);
aErr aServer_GetInterface(aServer* server, uint32_t* interfaceAddress);
// The module's address and model; discovery is answered only once the model is non-zero.
aErr aServer_SetModuleAddress(aServer* server, uint8_t address);
aErr aServer_SetModel(aServer* server, uint8_t model);
// Forgets every client waiting for a reply. Null: aErrParam.
aErr aServer_FlushFIFO(aServer* server);
