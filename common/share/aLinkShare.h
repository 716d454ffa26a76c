#pragma once
// Shared links: a link-sharing server in front of a direct link, and the client links that
// talk to such a server. Built on the link engine; the links are used through aLink.h.

#include <cstdint>

#include "aLink.h"

// Shares the running direct link `directLinkId` (USB, TCP/IP or serial) through a
// link-sharing server and returns a client link connected to that server, or 0. The server
// listens on *interfaceAddress (IPv4, network byte order; 0 means the loopback interface),
// only on the loopback interface when localOnly; the frontend's port (host byte order) and
// the interface used are written back. From then on the direct link belongs to the server:
// destroying the returned client link (its last use) destroys the server and releases the
// direct link. Null port or interface, or id 0: 0.
uint32_t aLink_CreateServer(uint32_t directLinkId, uint16_t* port, uint32_t* interfaceAddress,
                            bool localOnly);
// A client link to the link-sharing server at address (IPv4, network byte order) and port
// (host byte order); every call makes a separate link. With a non-zero reference the
// existing link `reference` is shared instead (its use count raised) and returned; 0 when
// that link does not exist or the client link cannot be started.
uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t reference);
