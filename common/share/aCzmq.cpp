#include "aCzmq.h"

#include <czmq.h>

#include <mutex>

void aCzmq_Prepare(void) {
  static std::once_flag once;
  // A null handler also keeps CZMQ from installing one when it initialises later.
  std::call_once(once, [] { zsys_handler_set(nullptr); });
}
