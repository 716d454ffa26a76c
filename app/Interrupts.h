#pragma once
// Ctrl-C and SIGTERM for the updater: a run stopped during a download, an update or a
// recovery records that it was interrupted before it exits, and while flash is being
// written the first signal only warns (a module left half-written may not start); a second
// one stops the run.
//
// Install() blocks both signals in the calling thread, before any other thread exists so
// that every thread inherits the mask, and starts one thread that waits for them. Without
// Install() (unit tests) nothing here acts on signals, and the other calls are harmless.

#include <functional>

namespace Interrupts {

void Install();

// The step that a signal would interrupt; `record` writes what the run must leave behind
// (it runs on the signal thread, and the process exits with status 1 right after it).
void BeginStep(std::function<void()> record);
void EndStep();

// Whether flash is being written now.
void SetWriting(bool writing);

}  // namespace Interrupts
