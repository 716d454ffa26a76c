/*
 * Prints the text forms of the commands' results through the display at info level, one message
 * per line: the device table, the sorted build list, a fingerprint, a token and the update
 * history. Names from modules or history records pass through PrintableName first. History records
 * are loosely typed JSON, so missing or mistyped fields print as empty text or "?" instead of
 * failing.
 */
#include "Listings.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "UpdateServerRequest.h"
#include "aDefs.h"

namespace {
constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
}

std::string PrintableName(const std::string& name) {
  std::string out(name);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  return out;
}

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          uint32_t listType) {
  // A list type other than USB or TCPIP is still printed, under the label Unknown and with the
  // TCP/IP column header.
  const char* kind = listType == USB ? "USB" : listType == TCPIP ? "TCPIP" : "Unknown";
  display.message(INFO, "Discovered Devices: (%s)", kind);
  if (devices.empty()) {
    display.message(INFO, "    No devices found.");
    return;
  }
  if (listType == USB)
    display.message(INFO, "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
  else
    display.message(INFO,
                    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       "
                    "Device Name");

  for (const DeviceInfo& d : devices) {
    const std::string name = PrintableName(d.deviceName);
    const char* model = aDefs_GetModelName(d.spec.model);
    // The row layout follows each device's own type, not listType; a TCP/IP row shows no error
    // even when one is set.
    if (d.spec.type == TCPIP) {
      unsigned char ip[4];
      std::memcpy(ip, &d.spec.ipAddress, sizeof ip);  // network order: first number first
      char ipText[24];
      std::snprintf(ipText, sizeof ipText, "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
      display.message(INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                      d.spec.serialNumber, d.spec.module, d.spec.router, model, d.major, d.minor,
                      static_cast<int>(d.patch), d.build, ipText, name.c_str());
    } else if (d.error != aErrNone) {
      display.message(INFO, "    %08X  [Error (%d): Device in use. Close all other Vantorel associated applications.]",
                      d.spec.serialNumber, static_cast<int>(d.error));
    } else {
      display.message(INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s", d.spec.serialNumber,
                      d.spec.module, d.spec.router, model, d.major, d.minor, static_cast<int>(d.patch), d.build,
                      name.c_str());
    }
  }
}

void _display_builds(UpdaterDisplayInterface& display, const BuildMap& builds, uint32_t serial) {
  if (builds.empty()) {
    display.message(INFO, "No builds found for device [%08X]", serial);
    return;
  }
  display.message(INFO, "Build List for device [%08X]:\n", serial);
  display.message(INFO, "%-15.15s\t%-15.15s", "Build", "Version");
  // The %-15.15s format pads each field to fifteen characters and also cuts it there, so a longer
  // build key or version prints truncated.
  for (const auto& entry : UpdateServerRequest::SortBuildsByVersion(builds))
    display.message(INFO, "%-15.15s\t%-15.15s", entry.first.c_str(), entry.second.c_str());
}

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& f) {
  display.message(INFO, "[ %08X %08X %08X %08X ]", f.id[0], f.id[1], f.id[2], f.id[3]);
}

void _display_jwt(UpdaterDisplayInterface& display, const std::string& token) {
  display.message(INFO, "%s", token.c_str());
}

namespace {

std::string HistoryText(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  // A missing key or a non-string value gives empty text, which keeps the line's separators in
  // place.
  return it != record.end() && it->is_string() ? PrintableName(it->get<std::string>()) : std::string();
}

std::string HistoryFirmware(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_object()) return "?";
  FirmwareIdentity identity;
  identity.version = HistoryText(*it, "version");
  const auto build = it->find("build");
  // A build that is absent, negative or not an integer leaves the identity's default build, and
  // FirmwareText decides how that prints.
  if (build != it->end() && build->is_number_unsigned()) identity.build = build->get<uint32_t>();
  return FirmwareText(identity);
}

}  // namespace

void _display_history(UpdaterDisplayInterface& display, const std::vector<nlohmann::json>& records, uint32_t serial) {
  if (records.empty()) {
    display.message(INFO, "No history for device [%08X]", serial);
    return;
  }
  display.message(INFO, "History of device [%08X]:", serial);
  for (const nlohmann::json& r : records) {
    // Fields are joined by two spaces, and a record without a from object prints "?" before the
    // arrow.
    std::string line = HistoryText(r, "time") + "  " + HistoryText(r, "command") + "  " + HistoryText(r, "outcome") +
                       "  " + HistoryFirmware(r, "from") + " -> " + HistoryFirmware(r, "to");
    const std::string error = HistoryText(r, "error");
    // The error is added only when present, so a run without one ends at the firmware after the
    // arrow.
    if (!error.empty()) line += "  (" + error + ")";
    display.message(INFO, "%s", line.c_str());
  }
}
