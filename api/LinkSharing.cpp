// Link sharing: a direct link served to other processes through a link-sharing server, and
// client links of such servers.

#include "Link_internal.h"
#include "aDebug.h"
#include "aLink.h"

#define LINK_TRACE(...) aDEBUG_PRINTF(aDEBUG_LINK, __VA_ARGS__)

namespace Vantorel {
namespace Quarkwire {

aErr linkCreateShared(Link::impl* d, const linkSpec& spec, uint32_t reference, uint32_t* id) {
  *id = 0;
  if (isAWEAVE(spec.type)) {
    *id = aLink_CreateClient(spec.ipAddress, static_cast<uint16_t>(spec.port), reference);
    return aErrNone;
  }
  uint32_t direct = 0;
  aErr err = linkCreateDirect(spec, &direct);
  if (err != aErrNone || direct == 0) return err;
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
