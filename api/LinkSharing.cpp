// Link sharing: a direct link served to other processes through a link-sharing server, and
// client links of such servers. Not available in this build yet; every request for it is
// refused before anything is created.

#include "Link_internal.h"

namespace Vantorel {
namespace Quarkwire {

aErr linkCreateShared(Link::impl*, const linkSpec&, uint32_t, uint32_t* id) {
  *id = 0;
  return aErrUnimplemented;
}

}  // namespace Quarkwire
}  // namespace Vantorel
