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
