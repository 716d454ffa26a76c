/*
 * Builds the nlohmann::json documents that --json prints, one function per command result plus one
 * for errors, and JsonText turns any of them into one line of text. Serials and fingerprint words
 * become eight-digit uppercase hex strings, and unknown firmware and empty errors become null.
 * Both build lists share one walker that keeps the order UpdateServerRequest::SortBuildsByVersion
 * returns and lets each caller add its own field.
 */
#include "JsonResults.h"

#include <cstdio>
#include <cstring>

#include "Listings.h"
#include "UpdateServerRequest.h"
#include "aDefs.h"
#include "aError.h"

using nlohmann::json;

namespace {

// Zero-padded to eight digits, so 0x1A2B gives "00001A2B"; sixteen bytes hold the eight digits and
// the terminator.
std::string Hex8(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

json FirmwareOrNull(const FirmwareIdentity& identity) {
  if (!identity.known()) return nullptr;
  return {{"version", identity.version}, {"build", identity.build}};
}

// The builds in the listing's order, newest first. Keys that are not build numbers are no
// builds.
template <typename Fill>
json BuildsNewestFirst(const BuildMap& builds, Fill fill) {
  json list = json::array();
  for (const auto& entry : UpdateServerRequest::SortBuildsByVersion(builds)) {
    uint32_t build = 0;
    // A key that _parse_build rejects is dropped, so the list can be shorter than the map.
    if (!_parse_build(entry.first, &build)) continue;
    json item = {{"build", build}, {"version", entry.second}};
    // The callback gets the item, the key text and the parsed number, so a caller can use either
    // form.
    fill(item, entry.first, build);
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace

json DevicesDocument(const std::vector<DeviceInfo>& devices) {
  json list = json::array();
  for (const DeviceInfo& d : devices) {
    json item = {{"serial", Hex8(d.spec.serialNumber)},
                 {"module", d.spec.module},
                 {"router", d.spec.router},
                 {"model", d.spec.model},
                 {"model_name", aDefs_GetModelName(d.spec.model)},
                 {"version", std::to_string(d.major) + "." + std::to_string(d.minor) + "." + std::to_string(d.patch)},
                 {"build", d.build},
                 {"name", PrintableName(d.deviceName)},
                 {"transport", d.spec.type == TCPIP ? "TCPIP" : "USB"},
                 {"error", d.error == aErrNone ? json(nullptr) : json(aError_GetErrorText(d.error))}};
    // Only TCP/IP entries get address and port; USB entries lack both keys rather than carrying
    // null.
    if (d.spec.type == TCPIP) {
      unsigned char ip[4];
      std::memcpy(ip, &d.spec.ipAddress, sizeof ip);  // network order: first number first
      char text[24];
      std::snprintf(text, sizeof text, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
      item["address"] = text;
      item["port"] = d.spec.port;
    }
    list.push_back(std::move(item));
  }
  return {{"devices", list}};
}

json ServerBuildsDocument(uint32_t serial, const BuildMap& builds, uint32_t current) {
  return {{"serial", Hex8(serial)},
          {"builds", BuildsNewestFirst(builds, [current](json& item, const std::string&, uint32_t build) {
             item["current"] = build == current;
           })}};
}

json LocalBuildsDocument(uint32_t serial, const BuildMap& builds) {
  return {{"serial", Hex8(serial)}, {"builds", BuildsNewestFirst(builds, [](json& item, const std::string& key, uint32_t) {
             // The file name is the map key as stored, not the parsed number printed again.
             item["file"] = key + ".bird";
           })}};
}

json TokenDocument(uint32_t serial, const std::string& token) { return {{"serial", Hex8(serial)}, {"token", token}}; }

json FingerprintDocument(const Fingerprint& f) {
  json words = json::array();
  for (uint32_t word : f.id) words.push_back(Hex8(word));
  return {{"fingerprint", words}};
}

json ResultDocument(const CommandResult& r) {
  return {{"serial", Hex8(r.serial)},
          {"command", r.command},
          {"from", FirmwareOrNull(r.from)},
          {"to", FirmwareOrNull(r.to)},
          {"outcome", r.outcome},
          {"error", r.error.empty() ? json(nullptr) : json(r.error)},
          {"seconds", static_cast<double>(static_cast<int64_t>(r.seconds * 1000 + 0.5)) / 1000.0}};
}

json HistoryDocument(uint32_t serial, const std::vector<json>& records) {
  return {{"serial", Hex8(serial)}, {"history", records}};
}

json ErrorDocument(const std::string& message, const std::string& step) {
  return {{"error", {{"message", message}, {"step", step}}}};
}

std::string JsonText(const json& document) {
  // An indent of -1 gives the compact one-line form, false leaves non-ASCII characters unescaped,
  // and replace swaps invalid UTF-8 bytes for U+FFFD instead of throwing.
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}
