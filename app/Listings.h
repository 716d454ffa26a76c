#pragma once
// Printers of the commands' results: the device list, the build list, a chip fingerprint
// and a feature token. Each line goes through the display at info level; scripts parse
// these texts, so they never change.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Fingerprint.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          uint32_t listType);
void _display_builds(UpdaterDisplayInterface& display, const BuildMap& builds, uint32_t serial);
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);
void _display_jwt(UpdaterDisplayInterface& display, const std::string& token);
// One line per history document: time, command, outcome, firmware before -> after, error.
void _display_history(UpdaterDisplayInterface& display, const std::vector<nlohmann::json>& records, uint32_t serial);

// A module name as the list shows it: bytes outside printable ASCII become "?", so a name
// read from a module cannot move the cursor or change the terminal.
std::string PrintableName(const std::string& name);
