#pragma once
// The module's history file, history.jsonl in its store folder: one JSON document a line,
// one line per download, update, recovery and fingerprint read, oldest first.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "UpdaterDisplayInterface.h"

extern const char* const kHistoryFileName;

// The current time as ISO 8601 in UTC with seconds ("2026-12-13T09:21:44Z").
std::string HistoryTimeNow();

// Appends `record` with a "time" field (now, unless it has one) to the history of the
// module `serial` in the store at storageDirectory, creating the module's folder when
// needed. The file is replaced whole and synced, so a crash leaves the old history or the
// new one. Prints one error line and returns false when it cannot be written.
bool AppendHistory(UpdaterDisplayInterface& display, const std::string& storageDirectory, uint32_t serial,
                   nlohmann::json record);

// The documents of the module's history, oldest first; lines that are not JSON objects are
// skipped. Empty when there is no history.
std::vector<nlohmann::json> ReadHistory(const std::string& storageDirectory, uint32_t serial);

// The history file's path for the module.
std::string HistoryPath(const std::string& storageDirectory, uint32_t serial);
