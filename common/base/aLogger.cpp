/*
 * Runs a pump function on a background thread to feed a log file. Create opens the file and stores
 * the pump, Enable starts a thread that calls the pump until the running flag clears, and Disable
 * clears the flag and joins the thread. Destroy stops the logger, closes the file and frees the
 * record; the marker lets every call reject a record that is not a live logger.
 */
#include "aLogger.h"

#include <atomic>
#include <new>
#include <thread>

#include "aThread.h"

namespace {
const uint16_t kLoggerMarker = 0xDEED;
}

struct aLogger {
  uint16_t marker = kLoggerMarker;
  uint32_t identifier = 0;
  aLoggerPump pump = nullptr;
  aFile* file = nullptr;
  aThread* thread = nullptr;
  // Shared between the logger thread and its owner.
  std::atomic<bool> running{false};
  std::atomic<std::thread::id> threadId{};
};

static bool sIsValid(const aLogger* logger) {
  return logger != nullptr && logger->marker == kLoggerMarker;
}

static void* sRunLog(void* arg) {
  auto* logger = static_cast<aLogger*>(arg);
  // Recorded so that Disable and Destroy can tell when they are called from inside the pump
  // itself.
  logger->threadId = std::this_thread::get_id();
  while (logger->running) {
    logger->pump(logger->file, logger->identifier);
  }
  return nullptr;
}

aLogger* aLogger_Create(uint32_t identifier, aLoggerPump pump, const char* path) {
  if (pump == nullptr) {
    return nullptr;
  }
  aFile* file = aFile_Open(path, aFileModeAppend);
  if (file == nullptr) {
    return nullptr;
  }
  aFile_SetUnbuffered(file);
  auto* logger = new (std::nothrow) aLogger();
  if (logger == nullptr) {
    aFile_Close(&file);
    return nullptr;
  }
  logger->identifier = identifier;
  logger->pump = pump;
  logger->file = file;
  return logger;
}

aErr aLogger_Enable(aLogger* logger) {
  if (!sIsValid(logger)) {
    return aErrParam;
  }
  if (logger->running) {
    return aErrNone;
  }
  // Set before the thread starts, so the loop in sRunLog does not see false on its first check and
  // end at once.
  logger->running = true;
  logger->thread = aThread_Create(sRunLog, logger);
  if (logger->thread == nullptr) {
    logger->running = false;
    return aErrResource;
  }
  return aErrNone;
}

static bool sOnLoggerThread(const aLogger* logger) {
  return logger->threadId.load() == std::this_thread::get_id();
}

aErr aLogger_Disable(aLogger* logger) {
  if (!sIsValid(logger)) {
    return aErrParam;
  }
  if (!logger->running || sOnLoggerThread(logger)) {
    return aErrNone;
  }
  logger->running = false;
  int rc = aThread_Destroy(&logger->thread);
  // Reset so that a later thread reusing this id is not mistaken for the logger thread.
  logger->threadId = std::thread::id();
  return rc == 0 ? aErrNone : aErrUnknown;
}

aErr aLogger_Destroy(aLogger** logger) {
  if (logger == nullptr || !sIsValid(*logger)) {
    return aErrNone;
  }
  aLogger* l = *logger;
  // The pump cannot free the logger it runs in.
  if (l->running && sOnLoggerThread(l)) {
    return aErrBusy;
  }
  aErr err = aLogger_Disable(l);
  if (err != aErrNone) {
    return err;
  }
  aFile_Close(&l->file);
  // Cleared before the delete, so sIsValid rejects the record from then on.
  l->marker = 0;
  delete l;
  *logger = nullptr;
  return aErrNone;
}
