#pragma once
// The documents --json prints: one per command result, and one for a failure to which no
// result applies. Field names and types are fixed (scripts read them); more may follow.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Fingerprint.h"
#include "Updater.h"
#include "UpdaterVerify.h"

// {"devices": [{"serial", "module", "router", "model", "model_name", "version", "build",
// "name", "transport", and for TCP/IP "address" and "port"}]}
nlohmann::json DevicesDocument(const std::vector<DeviceInfo>& devices);
// {"serial", "builds": [{"build", "version", "current"}]}, newest first; `current` names the
// build the server calls current (0: none).
nlohmann::json ServerBuildsDocument(uint32_t serial, const BuildMap& builds, uint32_t current);
// {"serial", "builds": [{"build", "version", "file"}]}, newest first; entries that are not
// build numbers are left out.
nlohmann::json LocalBuildsDocument(uint32_t serial, const BuildMap& builds);
nlohmann::json TokenDocument(uint32_t serial, const std::string& token);
nlohmann::json FingerprintDocument(const Fingerprint& fingerprint);

// The result of a download, update or recovery: {"serial", "command", "from", "to",
// "outcome", "error", "seconds"}; `from` and `to` are null when unknown.
struct CommandResult {
  uint32_t serial = 0;
  const char* command = "";  // "download", "update", "recover", "fingerprint"
  FirmwareIdentity from, to;
  const char* outcome = "failed";  // "ok", "failed", "interrupted"
  std::string error;               // empty on success
  double seconds = 0;
};
nlohmann::json ResultDocument(const CommandResult& result);

// {"serial", "history": [the history's documents, oldest first]}
nlohmann::json HistoryDocument(uint32_t serial, const std::vector<nlohmann::json>& records);

// {"error": {"message", "step"}}
nlohmann::json ErrorDocument(const std::string& message, const std::string& step);

// The document as one line of text; text that is not UTF-8 is replaced, never refused.
std::string JsonText(const nlohmann::json& document);
