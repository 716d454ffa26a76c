/*
 * Moves SIGINT and SIGTERM out of signal context: Install blocks both, and a detached thread takes
 * them one at a time with sigwait, so the step's record callback and the exit run as ordinary
 * code. BeginStep hands that thread the callback and rearms the warning, EndStep clears it, and
 * SetWriting flags a flash write; the callback and the warning flag are shared under sLock, the
 * writing flag through an atomic.
 */
#include "Interrupts.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace Interrupts {

namespace {

std::mutex sLock;                      // guards sRecord and sWarned
std::function<void()> sRecord;         // guarded by sLock; empty between steps
bool sWarned = false;                  // guarded by sLock: the writing warning was given
std::atomic<bool> sWriting{false};

void Say(const char* text) {
  const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

void Watch(sigset_t set) {
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    std::lock_guard<std::mutex> lock(sLock);
    if (sWriting.load() && !sWarned) {
      sWarned = true;
      Say("\nupdater: the module's flash is being written; stopping now can leave it without firmware.\n"
          "updater: interrupt again to stop anyway.\n");
      continue;
    }
    Say("\nupdater: interrupted\n");
    // The record runs while sLock is held, so it must not call BeginStep or EndStep.
    if (sRecord) sRecord();
    _exit(1);
  }
}

}  // namespace

void Install() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(Watch, set).detach();
}

void BeginStep(std::function<void()> record) {
  std::lock_guard<std::mutex> lock(sLock);
  sRecord = std::move(record);
  sWarned = false;
}

void EndStep() {
  std::lock_guard<std::mutex> lock(sLock);
  sRecord = nullptr;
}

void SetWriting(bool writing) { sWriting.store(writing); }

}  // namespace Interrupts
