/*
 * Allocates, copies and frees linkSpec records on the C heap: Create zero-fills every field but
 * the type, and Copy duplicates all 128 bytes, unions included.
 */
#include "aLinkDescriptor.h"

#include <cstdlib>
#include <cstring>

linkSpec* aLinkSpec_Create(linkType type) {
  auto* spec = static_cast<linkSpec*>(calloc(1, sizeof(linkSpec)));
  if (spec) spec->type = type;
  return spec;
}

linkSpec* aLinkSpec_Copy(const linkSpec* spec) {
  if (!spec) return nullptr;
  auto* copy = static_cast<linkSpec*>(malloc(sizeof(linkSpec)));
  if (copy) memcpy(copy, spec, sizeof(linkSpec));
  return copy;
}

aErr aLinkSpec_Destroy(linkSpec** spec) {
  if (!spec || !*spec) return aErrParam;
  free(*spec);
  *spec = nullptr;
  return aErrNone;
}
