// Link: finding a module by discovery and connecting to it, with one retry over the other
// link family.

#include <cstring>

#include "Link_internal.h"
#include "aDebug.h"
#include "aDiscovery.h"

#define LINK_TRACE(...) aDEBUG_PRINTF(aDEBUG_LINK, __VA_ARGS__)

namespace Vantorel {
namespace Quarkwire {

namespace {

// Accepts the first module of the wanted model (0: any) and copies it into the context.
int cbModelCallback(const linkSpec* offered, bool* found, void* context) {
  linkSpec* wanted = static_cast<linkSpec*>(context);
  if (wanted->model != 0 && wanted->model != offered->model) return 1;
  memcpy(wanted, offered, sizeof *wanted);
  *found = true;
  return 0;
}

linkSpec* sFind(linkType type, uint32_t serialNumber, uint8_t model, uint32_t networkInterface) {
  if (serialNumber) return aDiscovery_FindModule(type, serialNumber, networkInterface);
  linkSpec* context = aLinkSpec_Create(type);
  if (!context) return nullptr;
  context->model = model;
  if (aDiscovery_EnumerateModules(type, cbModelCallback, context, networkInterface) == 0)
    aLinkSpec_Destroy(&context);
  return context;
}

bool _fallbackHelper(linkType type) { return type == USB || type == TCPIP || isAWEAVE(type); }

}  // namespace

aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model) {
  if (m_impl->linkId) return aErrConnection;
  auto attempt = [&](linkType kind) -> aErr {
    linkSpec* found = sFind(kind, serialNumber, model, m_impl->config.networkInterface);
    if (!found) return aErrNotFound;
    aErr err = setLinkSpecifier(*found);
    aLinkSpec_Destroy(&found);
    return err != aErrNone ? err : connect();
  };
  aErr err = attempt(type);
  if ((err == aErrNotFound || err == aErrInitialization || err == aErrConnection) &&
      m_impl->config.fallback && _fallbackHelper(type)) {
    const linkType other = isAWEAVE(type) ? USB : AWEAVE;
    LINK_TRACE("Executing Fallback - old type: %d - new type: %d\n", static_cast<int>(type),
               static_cast<int>(other));
    err = attempt(other);
  }
  return err;
}

}  // namespace Quarkwire
}  // namespace Vantorel
