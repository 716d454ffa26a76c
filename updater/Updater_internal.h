#pragma once
// Small helpers the updater's flows share; not part of its interface.

#include <string>

#include "UpdaterDisplayInterface.h"
#include "UpdaterStore.h"

// The text without trailing white space: server answers may end their lines in CR LF.
std::string TrimRight(std::string text);
// The local time as ctime gives it, without its newline: the history's date format.
std::string NowText();
// Saves the module's history file. A history that cannot be written is reported as one
// error line (the module's firmware or the downloaded file is already in place, so the
// caller's result stands), never passed over in silence.
void SaveHistory(UpdaterStoreItem& device, UpdaterDisplayInterface& display);
// The line after a failed server request: why it failed, as the HTTP client reported it.
void ReportServerCause(UpdaterDisplayInterface& display);
// The line after a BIRD file that could not be loaded: a missing file (the system's error)
// and a damaged one (what is wrong with it) are told apart.
void ReportBirdFileCause(UpdaterDisplayInterface& display, const std::string& path, const char* loadError);
