// Link sharing: a direct link served to other processes through a link-sharing server, and
// client links of such servers.

#include "Link_internal.h"
#include "aDebug.h"
#include "aDiscovery.h"
#include "aLink.h"
#include "aLinkShare.h"

#define LINK_TRACE(...) aDEBUG_PRINTF(aDEBUG_LINK, __VA_ARGS__)

namespace Vantorel {
namespace Quarkwire {

namespace {

// A module that cannot be opened directly may be held by a process that serves it (a USB
// interface is claimed by one process at a time; a served module refuses a second direct
// link): with fallback on, reach it through that server, and record the server as this
// Link's spec, as a fallback by discovery does. *id stays 0 when no server offers it.
void sClientOfItsServer(Link::impl* d, uint32_t serialNumber, uint32_t reference, uint32_t* id) {
  linkSpec* server = aDiscovery_FindModule(AWEAVE, serialNumber, d->config.networkInterface);
  if (!server) return;
  LINK_TRACE("linkCreateHelper: module served at port %u\n", server->port);
  *id = aLink_CreateClient(server->ipAddress, static_cast<uint16_t>(server->port), reference);
  if (*id && d->spec) *d->spec = *server;
  aLinkSpec_Destroy(&server);
}

}  // namespace

aErr linkCreateShared(Link::impl* d, const linkSpec& spec, uint32_t reference, uint32_t* id) {
  *id = 0;
  if (isAWEAVE(spec.type)) {
    *id = aLink_CreateClient(spec.ipAddress, static_cast<uint16_t>(spec.port), reference);
    return aErrNone;
  }
  uint32_t direct = 0;
  aErr err = linkCreateDirect(spec, &direct);
  if (err != aErrNone) return err;
  if (direct == 0) {
    // `spec` may be the Link's own record, which the fallback rewrites: it gets the serial
    // number by value.
    if (d->config.fallback && (spec.type == USB || spec.type == TCPIP))
      sClientOfItsServer(d, spec.serialNumber, reference, id);
    return aErrNone;
  }
  LINK_TRACE("linkCreateHelper: direct link: %u\n", direct);
  // From here on this Link talks to the module as a client of its own server, like every
  // other user of the module.
  uint32_t client = aLink_CreateServer(direct, &d->config.port, &d->config.networkInterface,
                                       d->config.localOnly != 0);
  LINK_TRACE("linkCreateHelper: client link: %u\n", client);
  if (client == 0) {
    LINK_TRACE("Failed to create server\n");
    aLink_Destroy(&direct);
    return aErrNone;
  }
  *id = client;
  return aErrNone;
}

}  // namespace Quarkwire
}  // namespace Vantorel
